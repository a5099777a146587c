// Link records shared by every subsystem that works with the Mac's links.
#pragma once

#include <map>
#include <string>

namespace lumacord::core {

// One usable link. Copied by value, never shared.
struct LinkInfo {
  std::string name;    // interface name (en0): the link's identity everywhere
  std::string label;   // German display label, unique within one scan
  std::string ip;      // chosen local address: usable IPv4, else usable global IPv6
  unsigned index = 0;  // interface index, used to bind sockets
  bool v6 = false;     // ip is IPv6 (the interface has no usable IPv4 address)
  bool operator==(const LinkInfo&) const = default;
};

// Test mode: link name -> address maps from the command line. Test mode is on exactly when
// the test-link map is present.
struct TestMaps {
  std::map<std::string, std::string> links;   // "test-links"
  std::map<std::string, std::string> direct;  // "test-direct"; may be empty
};

}  // namespace lumacord::core
