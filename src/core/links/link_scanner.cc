/*
 * Lists the host's network interfaces and turns them into labelled links. Each scanner pairs the
 * interface list with a map from interface name to port name and passes both to scanInterfaces.
 * They differ in where the port names come from and in the rules applied.
 */
#include "core/links/link_scanner.h"

#include <vector>

#include "platform/linux/sysfs_labels.h"

namespace lumacord::core {
namespace {

std::vector<platform::Interface> listOrEmpty(platform::InterfaceSource& source) {
  auto ifaces = source.list();
  return ifaces ? std::move(*ifaces) : std::vector<platform::Interface>{};
}

}  // namespace

ScanResult MacLinkScanner::scan() {
  platform::PortMap ports = ports_.get();
  return scanInterfaces(listOrEmpty(interfaces_), ports);
}

ScanResult LinuxLinkScanner::scan() {
  auto ifaces = listOrEmpty(interfaces_);
  platform::PortMap ports;
  for (const auto& i : ifaces) {
    std::string port = platform::linuxPortName(platform::classifyLinuxIface(sysRoot_, i.name));
    // An interface without a port name stays out of the map, so scanInterfaces sees an empty port
    // and linuxLabel falls back to the interface name.
    if (!port.empty()) ports.emplace(i.name, std::move(port));
  }
  return scanInterfaces(ifaces, ports, linuxScanRules());
}

std::unique_ptr<LinkScanner> makeLinkScanner(platform::HostOs host,
                                             platform::InterfaceSource& interfaces,
                                             platform::HardwarePorts& ports) {
  if (host == platform::HostOs::kMacos) return std::make_unique<MacLinkScanner>(interfaces, ports);
  return std::make_unique<LinuxLinkScanner>(interfaces);
}

}  // namespace lumacord::core
