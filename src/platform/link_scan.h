// Deciding which interfaces are links, and labelling them: the scan both systems share (pure:
// the caller reads the system), and the duty that runs it over the system's interfaces, with
// one implementation per system (macos/mac_link_scanner.h, linux/linux_link_scanner.h).
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"
#include "platform/link_info.h"

namespace lumacord::platform {

using PortMap = std::map<std::string, std::string>;  // device name -> port name

// Why an interface is or is not a link.
struct IfaceDiag {
  std::string name;
  std::string port;  // hardware port name; empty when the system names none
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

// What differs between the systems' scans.
struct ScanRules {
  // Interfaces whose names begin with one of these are internal, never links.
  std::span<const std::string_view> internalPrefixes;
  // The display label for an interface's port name (empty when it has none).
  std::string (*label)(std::string_view port, std::string_view ifName);
};

// One scan over an interface table, in its order, with a system's rules.
ScanResult scanInterfaces(const std::vector<Interface>& ifaces, const PortMap& ports,
                          const ScanRules& rules);

// The diagnosis as its JSON object ("addrs" null when there are none).
nlohmann::ordered_json toJson(const IfaceDiag& d);

// Lists and labels the system's links.
class LinkScanner {
 public:
  virtual ~LinkScanner() = default;
  // One scan of the system's interfaces, in the system's order: the usable links with their
  // labels and a diagnosis of every interface. Never fails: an interface table that cannot
  // be read scans as empty.
  virtual ScanResult scan() = 0;
};

// The interfaces of source, or none when they cannot be read.
std::vector<Interface> listOrEmpty(InterfaceSource& source);

}  // namespace lumacord::platform
