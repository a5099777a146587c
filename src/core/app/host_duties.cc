/*
 * Chooses between a macOS and a Linux implementation for each platform duty and returns it behind
 * a common interface, so that callers need no host check of their own. Every factory but the token
 * store's tests for macOS and treats any other host as Linux. A parameter that only one side needs
 * is ignored on the other. The two repair factories also translate the macOS dependency set into
 * the one the Linux class expects.
 */
#include "core/app/host_duties.h"

#include "core/links/sysfs_labels.h"
#include "core/system/keychain.h"
#include "core/system/linux_proxy.h"
#include "core/system/nm_repair.h"
#include "core/system/system_proxy.h"
#include "core/system/unavailable.h"

namespace lumacord::core {

using platform::HostOs;

std::unique_ptr<LinkScanner> makeLinkScanner(HostOs host, platform::InterfaceSource& interfaces,
                                             HardwarePorts& ports) {
  if (host == HostOs::kMacos) return std::make_unique<MacLinkScanner>(interfaces, ports);
  return std::make_unique<LinuxLinkScanner>(interfaces);
}

std::unique_ptr<IfCounterSource> makeCounters(HostOs host, platform::ToolRunner& tools) {
  if (host == HostOs::kMacos) return std::make_unique<NetstatCounters>(tools);
  return std::make_unique<ProcNetDevCounters>();
}

std::unique_ptr<RouteReader> makeRouteReader(HostOs host, platform::ToolRunner& tools) {
  if (host == HostOs::kMacos) return std::make_unique<MacRouteReader>(tools);
  return std::make_unique<LinuxRouteReader>();
}

std::unique_ptr<PrivilegedActions> makePrivileged(HostOs host, platform::ToolRunner& tools) {
  if (host == HostOs::kMacos) return std::make_unique<Privileged>(tools);
  return std::make_unique<NoPrivilegedActions>();
}

std::unique_ptr<ProxySwitch> makeProxySwitch(HostOs host, platform::ToolRunner& tools,
                                             PrivilegedActions& privileged,
                                             const std::string& dataDir) {
  if (host == HostOs::kMacos) return std::make_unique<SystemProxy>(tools, privileged, dataDir);
  // GNOME and its relatives or KDE Plasma, by the session's variables; on another desktop
  // switching on fails with the PAC URL to set by hand.
  return std::make_unique<LinuxSystemProxy>(tools, dataDir, desktopFromEnvironment());
}

std::unique_ptr<PhoneRepairer> makePhoneRepair(HostOs host, PhoneRepair::Deps deps) {
  if (host == HostOs::kMacos) return std::make_unique<PhoneRepair>(std::move(deps));
  // A tethered phone is what the link scan labels as one: an iPhone or USB tethering by a
  // phone maker's device.
  auto isPhone = [](const std::string& device) {
    // Classified by device name on each call, so the answer is not fixed when the repairer is
    // built.
    auto kind = classifyLinuxIface("/sys", device);
    return kind == LinuxIfaceKind::kIphone || kind == LinuxIfaceKind::kPhoneUsb;
  };
  // deps was passed by value, so its callbacks can be moved out here. isPhone captures nothing and
  // therefore depends on no local that ends with this call.
  return std::make_unique<NmPhoneRepair>(NmPhoneRepair::Deps{
      deps.tools, isPhone, std::move(deps.listLinks), std::move(deps.wakeLinks), deps.clock});
}

std::unique_ptr<OrderRepairer> makeOrderRepair(HostOs host, ServiceOrder::Deps deps) {
  if (host == HostOs::kMacos) return std::make_unique<ServiceOrder>(std::move(deps));
  // The lambdas below outlive this call but deps does not, so they capture a copy of the pointer.
  // The DefaultRoute it points to must live as long as the repairer.
  DefaultRoute* route = deps.route;
  return std::make_unique<NmOrderRepair>(
      NmOrderRepair::Deps{deps.tools, std::move(deps.primaryLink), [route] { return route->get(); },
                          [route] { route->invalidate(); }});
}

std::unique_ptr<TokenStore> makeTokenStore(HostOs host, platform::ToolRunner& tools) {
  // One class serves both hosts; only the tool chosen for it differs.
  return std::make_unique<Keychain>(tools, keychainToolFor(host));
}

}  // namespace lumacord::core
