// Reading the system's network interfaces. The source is an interface so that tests can
// hand the interface scan synthetic tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/ip.h"

namespace lumacord::platform {

struct InterfaceAddr {
  IpAddr ip;
  int prefixLen = 0;  // bits of the network mask
};

struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool running = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;  // IPv4 and IPv6, in the system's order
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // All interfaces, in the system's order. Fails only when the system call fails.
  [[nodiscard]] virtual Result<std::vector<Interface>> list() = 0;
};

// The real source (getifaddrs on macOS and Linux).
std::unique_ptr<InterfaceSource> systemInterfaces();

// Number of leading one bits of a network mask of `len` bytes.
int prefixLength(const unsigned char* mask, size_t len);

}  // namespace lumacord::platform
