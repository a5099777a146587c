// Helpers shared by the link tests: recorded macOS outputs and synthetic interfaces.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/interfaces.h"
#include "util/ip.h"

namespace lumacord::core {

// The text of a recorded output under tests/core/links/fixtures/.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LUMACORD_SOURCE_DIR) + "/tests/core/links/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An interface with addresses given as "ip/prefix".
inline platform::Interface iface(std::string name, bool up, std::vector<std::string> addrs,
                                 unsigned index = 4, bool loopback = false) {
  platform::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.running = up;
  i.loopback = loopback;
  i.index = index;
  for (const auto& a : addrs) {
    auto slash = a.find('/');
    i.addrs.push_back({*IpAddr::parse(a.substr(0, slash)), std::stoi(a.substr(slash + 1))});
  }
  return i;
}

}  // namespace lumacord::core
