#include "platform/linux/linux_link_scanner.h"

#include <array>
#include <string_view>

#include "platform/linux/sysfs_labels.h"

namespace lumacord::platform {
namespace {

// Loopback, containers, virtual machines, VPNs and tunnels. "br-" (not "br"): a bridge such
// as br0 often carries the host's own uplink.
constexpr std::array<std::string_view, 26> kLinuxInternal = {
    "lo",    "docker",  "br-",   "virbr", "veth",   "tun", "tap",     "wg",   "vnet",
    "vmnet", "vboxnet", "lxcbr", "lxdbr", "podman", "cni", "flannel", "cali", "tailscale",
    "zt",    "dummy",   "ifb",   "sit",   "ip6tnl", "gre", "nlmon",   "ipsec"};

std::string linuxLabel(std::string_view port, std::string_view ifName) {
  return std::string(port.empty() ? ifName : port);
}

}  // namespace

const ScanRules& linuxScanRules() {
  static constexpr ScanRules kRules{kLinuxInternal, &linuxLabel};
  return kRules;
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

}  // namespace lumacord::platform
