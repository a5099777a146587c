// The platform duties of the core, each built for the chosen host: macOS's tools, or Linux's
// sysfs, /proc, netlink and desktop services. The one place that knows both.
#pragma once

#include <memory>
#include <string>

#include "core/links/default_route.h"
#include "core/links/hardware_ports.h"
#include "core/links/if_counters.h"
#include "core/links/link_scanner.h"
#include "core/system/phone.h"
#include "core/system/privileged.h"
#include "core/system/proxy_switch.h"
#include "core/system/repair.h"
#include "core/system/service_order.h"
#include "core/system/token_store.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "platform/tool_runner.h"

namespace lumacord::core {

// Every reference passed in must outlive what is returned.
std::unique_ptr<LinkScanner> makeLinkScanner(platform::HostOs host,
                                             platform::InterfaceSource& interfaces,
                                             HardwarePorts& ports);
std::unique_ptr<IfCounterSource> makeCounters(platform::HostOs host, platform::ToolRunner& tools);
std::unique_ptr<RouteReader> makeRouteReader(platform::HostOs host, platform::ToolRunner& tools);
std::unique_ptr<PrivilegedActions> makePrivileged(platform::HostOs host,
                                                  platform::ToolRunner& tools);
std::unique_ptr<ProxySwitch> makeProxySwitch(platform::HostOs host, platform::ToolRunner& tools,
                                             PrivilegedActions& privileged,
                                             const std::string& dataDir);
std::unique_ptr<PhoneRepairer> makePhoneRepair(platform::HostOs host, PhoneRepair::Deps deps);
std::unique_ptr<OrderRepairer> makeOrderRepair(platform::HostOs host, ServiceOrder::Deps deps);
std::unique_ptr<TokenStore> makeTokenStore(platform::HostOs host, platform::ToolRunner& tools);

}  // namespace lumacord::core
