// Link records shared by every subsystem that works with the system's links, and by the
// platform duties (the repairs) that look for a link by name.
#pragma once

#include <string>
#include <string_view>

namespace lumacord::platform {

// One usable link. Copied by value, never shared.
struct LinkInfo {
  std::string name;    // interface name (en0): the link's identity everywhere
  std::string label;   // German display label, unique within one scan
  std::string ip;      // chosen local address: usable IPv4, else usable global IPv6
  unsigned index = 0;  // interface index, used to bind sockets
  bool v6 = false;     // ip is IPv6 (the interface has no usable IPv4 address)
  std::string ip6;     // usable global IPv6 address, beside ip or as ip; "" when none
  bool operator==(const LinkInfo&) const = default;
};

// Whether a port name (macOS's hardware port, or the Linux label "iPhone (USB)") is a phone's:
// it names an iPhone or iPad, in any case.
bool isPhonePort(std::string_view port);

}  // namespace lumacord::platform
