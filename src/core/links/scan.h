// Deciding which interfaces are links, and labelling them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/link_info.h"
#include "platform/interfaces.h"
#include "platform/macos/hardware_ports.h"

namespace lumacord::core {

// Why an interface is or is not a link.
struct IfaceDiag {
  std::string name;
  std::string port;  // hardware port name; empty when macOS lists none
  bool up = false;
  bool running = false;            // reported only
  std::vector<std::string> addrs;  // every address with a prefix, bare IP text
  bool used = false;
  std::string why;  // the final label when used, else the German reason
  bool operator==(const IfaceDiag&) const = default;
};

struct ScanResult {
  std::vector<LinkInfo> links;
  std::vector<IfaceDiag> diags;
};

// German display label for a hardware port (first matching keyword row wins).
std::string labelFor(std::string_view port, std::string_view ifName);
using platform::isPhonePort;

// What differs between the systems' scans.
struct ScanRules {
  // Interfaces whose names begin with one of these are internal, never links.
  std::span<const std::string_view> internalPrefixes;
  // The display label for an interface's port name (empty when it has none).
  std::string (*label)(std::string_view port, std::string_view ifName);
};
// macOS: utun, awdl, bridge and the like; labels by labelFor.
const ScanRules& macScanRules();
// Linux: lo, docker, br-, virbr, veth, tun, tap, wg and the like; the port names that
// sysfs gives are the labels already.
const ScanRules& linuxScanRules();

// One scan over an interface table, in its order. Pure: the caller reads the system.
ScanResult scanInterfaces(const std::vector<platform::Interface>& ifaces,
                          const platform::PortMap& ports, const ScanRules& rules = macScanRules());

// The diagnosis as its JSON object ("addrs" null when there are none).
nlohmann::ordered_json toJson(const IfaceDiag& d);

}  // namespace lumacord::core
