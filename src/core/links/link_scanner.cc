#include "core/links/link_scanner.h"

#include <vector>

#include "core/links/sysfs_labels.h"

namespace lumacord::core {
namespace {

std::vector<platform::Interface> listOrEmpty(platform::InterfaceSource& source) {
  auto ifaces = source.list();
  return ifaces ? std::move(*ifaces) : std::vector<platform::Interface>{};
}

}  // namespace

ScanResult MacLinkScanner::scan() {
  PortMap ports = ports_.get();
  return scanInterfaces(listOrEmpty(interfaces_), ports);
}

ScanResult LinuxLinkScanner::scan() {
  auto ifaces = listOrEmpty(interfaces_);
  PortMap ports;
  for (const auto& i : ifaces) {
    std::string port = linuxPortName(classifyLinuxIface(sysRoot_, i.name));
    if (!port.empty()) ports.emplace(i.name, std::move(port));
  }
  return scanInterfaces(ifaces, ports, linuxScanRules());
}

}  // namespace lumacord::core
