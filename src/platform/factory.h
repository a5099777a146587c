// The platform duties, each built for the chosen host (host.h: the native system, or the one
// LUMACORD_PLATFORM names): macOS's tools, or Linux's sysfs, /proc, netlink, desktop settings,
// Secret Service and NetworkManager. The one place that picks between the systems' duties.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/counters.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "platform/link_scan.h"
#include "platform/macos/hardware_ports.h"
#include "platform/macos/mac_order_repair.h"
#include "platform/macos/mac_phone_repair.h"
#include "platform/privileged.h"
#include "platform/proxy_switch.h"
#include "platform/repair.h"
#include "platform/route.h"
#include "platform/token_store.h"
#include "platform/tool_runner.h"

namespace lumacord::platform {

// Every reference passed in must outlive what is returned.
std::unique_ptr<IfCounterSource> makeCounters(HostOs host, ToolRunner& tools);
std::unique_ptr<RouteReader> makeRouteReader(HostOs host, ToolRunner& tools);
std::unique_ptr<PrivilegedActions> makePrivileged(HostOs host, ToolRunner& tools);
std::unique_ptr<ProxySwitch> makeProxySwitch(HostOs host, ToolRunner& tools,
                                             PrivilegedActions& privileged,
                                             const std::string& dataDir);
// deps serve either system's repair (the Linux one takes the tools, links, wake-up and clock).
std::unique_ptr<PhoneRepair> makePhoneRepair(HostOs host, MacPhoneRepair::Deps deps);
std::unique_ptr<OrderRepair> makeOrderRepair(HostOs host, MacOrderRepair::Deps deps);
// macOS's keychain; on Linux the Secret Service when /usr/bin/secret-tool is executable, else a
// store that fails every call. `executable` answers for a path (tests replace it).
// The macOS scanner labels by hardware ports, the Linux one from sysfs.
std::unique_ptr<LinkScanner> makeLinkScanner(HostOs host, InterfaceSource& interfaces,
                                             HardwarePorts& ports);
std::unique_ptr<TokenStore> makeTokenStore(
    HostOs host, ToolRunner& tools,
    const std::function<bool(const char* path)>& executable = nullptr);

}  // namespace lumacord::platform
