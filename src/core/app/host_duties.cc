#include "core/app/host_duties.h"

#include "core/system/keychain.h"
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
  return std::make_unique<ManualProxySwitch>();
}

std::unique_ptr<PhoneRepairer> makePhoneRepair(HostOs host, PhoneRepair::Deps deps) {
  if (host == HostOs::kMacos) return std::make_unique<PhoneRepair>(std::move(deps));
  return std::make_unique<UnavailableRepair>(std::string(kNoNetworkManager));
}

std::unique_ptr<OrderRepairer> makeOrderRepair(HostOs host, ServiceOrder::Deps deps) {
  if (host == HostOs::kMacos) return std::make_unique<ServiceOrder>(std::move(deps));
  return std::make_unique<UnavailableRepair>(std::string(kNoNetworkManager));
}

std::unique_ptr<TokenStore> makeTokenStore(HostOs host, platform::ToolRunner& tools) {
  return std::make_unique<Keychain>(tools, keychainToolFor(host));
}

}  // namespace lumacord::core
