/*
 * Picks the implementation of each platform duty for a given host. Every function tests for kMacos
 * first and returns, so any other value takes the Linux path. The functions share no state and do
 * not call each other; collaborators come in from the caller, and the result is an owning pointer
 * that is never null, because a duty without a Linux implementation gets an object of a No...
 * class instead.
 */
#include "platform/factory.h"

#include <unistd.h>

#include "platform/linux/linux_counters.h"
#include "platform/linux/linux_link_scanner.h"
#include "platform/linux/linux_proxy_switch.h"
#include "platform/linux/linux_route.h"
#include "platform/linux/linux_token_store.h"
#include "platform/linux/nm_repair.h"
#include "platform/linux/sysfs_labels.h"
#include "platform/macos/mac_counters.h"
#include "platform/macos/mac_link_scanner.h"
#include "platform/macos/mac_privileged.h"
#include "platform/macos/mac_proxy_switch.h"
#include "platform/macos/mac_route.h"
#include "platform/macos/mac_token_store.h"
#include "platform/unavailable.h"

namespace lumacord::platform {

std::unique_ptr<IfCounterSource> makeCounters(HostOs host, ToolRunner& tools) {
  if (host == HostOs::kMacos) return std::make_unique<MacCounters>(tools);
  return std::make_unique<LinuxCounters>();
}

std::unique_ptr<RouteReader> makeRouteReader(HostOs host, ToolRunner& tools) {
  if (host == HostOs::kMacos) return std::make_unique<MacRouteReader>(tools);
  return std::make_unique<LinuxRouteReader>();
}

std::unique_ptr<PrivilegedActions> makePrivileged(HostOs host, ToolRunner& tools) {
  if (host == HostOs::kMacos) return std::make_unique<MacPrivileged>(tools);
  return std::make_unique<NoPrivilegedActions>();
}

std::unique_ptr<ProxySwitch> makeProxySwitch(HostOs host, ToolRunner& tools,
                                             PrivilegedActions& privileged,
                                             const std::string& dataDir) {
  // Only the macOS switch is given the privileged actions. The Linux one is given the desktop,
  // read from the environment once, here.
  if (host == HostOs::kMacos) return std::make_unique<MacProxySwitch>(tools, privileged, dataDir);
  // GNOME and its relatives or KDE Plasma, by the session's variables; on another desktop
  // switching on fails with the PAC URL to set by hand.
  return std::make_unique<LinuxProxySwitch>(tools, dataDir, desktopFromEnvironment());
}

std::unique_ptr<PhoneRepair> makePhoneRepair(HostOs host, MacPhoneRepair::Deps deps) {
  if (host == HostOs::kMacos) return std::make_unique<MacPhoneRepair>(std::move(deps));
  // A tethered phone is what the link scan labels as one: an iPhone or USB tethering by a
  // phone maker's device.
  auto isPhone = [](const std::string& device) {
    // Classified afresh on each call, so a phone plugged in after start-up is recognised too.
    auto kind = classifyLinuxIface("/sys", device);
    return kind == LinuxIfaceKind::kIphone || kind == LinuxIfaceKind::kPhoneUsb;
  };
  // deps is this function's own copy, so its callbacks can be moved out; what the Linux repair
  // does not take is dropped on return.
  return std::make_unique<NmPhoneRepair>(NmPhoneRepair::Deps{
      deps.tools, isPhone, std::move(deps.listLinks), std::move(deps.wakeLinks), deps.clock});
}

std::unique_ptr<OrderRepair> makeOrderRepair(HostOs host, MacOrderRepair::Deps deps) {
  if (host == HostOs::kMacos) return std::make_unique<MacOrderRepair>(std::move(deps));
  // The lambdas capture this pointer by value. Capturing deps by reference would leave them
  // dangling, as it ends with this call. The route itself must be non-null and outlive the repair.
  DefaultRoute* route = deps.route;
  return std::make_unique<NmOrderRepair>(
      NmOrderRepair::Deps{deps.tools, std::move(deps.primaryLink), [route] { return route->get(); },
                          [route] { route->invalidate(); }});
}

std::unique_ptr<LinkScanner> makeLinkScanner(HostOs host, InterfaceSource& interfaces,
                                             HardwarePorts& ports) {
  if (host == HostOs::kMacos) return std::make_unique<MacLinkScanner>(interfaces, ports);
  return std::make_unique<LinuxLinkScanner>(interfaces);
}

std::unique_ptr<TokenStore> makeTokenStore(HostOs host, ToolRunner& tools,
                                           const std::function<bool(const char*)>& executable) {
  if (host == HostOs::kMacos) return std::make_unique<MacTokenStore>(tools);
  // An empty `executable` means asking the real file system. The answer is taken once: a
  // secret-tool installed later counts only when a new store is made.
  bool can = executable ? executable(kSecretToolPath) : ::access(kSecretToolPath, X_OK) == 0;
  if (can) return std::make_unique<LinuxTokenStore>(tools);
  return std::make_unique<NoTokenStore>();  // nothing is stored anywhere else
}

}  // namespace lumacord::platform
