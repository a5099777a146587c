// Synthetic interfaces for the tests of the link scans.
#pragma once

#include <string>
#include <vector>

#include "platform/interfaces.h"
#include "util/ip.h"

namespace lumacord::platform {

// An interface with addresses given as "ip/prefix".
inline Interface iface(std::string name, bool up, std::vector<std::string> addrs,
                       unsigned index = 4, bool loopback = false) {
  Interface i;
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

}  // namespace lumacord::platform
