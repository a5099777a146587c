/*
 * Turns the getifaddrs list, which has one entry per address, into one record per interface name.
 * For each address, list() has maskBits unpack the netmask, and prefixLength counts its leading
 * ones.
 */
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace lumacord::platform {
namespace {

int maskBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  if (mask->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied rather than read through a cast pointer, which avoids alignment and aliasing trouble.
    std::memcpy(&in, mask, sizeof in);
    return prefixLength(reinterpret_cast<const unsigned char*>(&in.sin_addr), 4);
  }
  if (mask->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, mask, sizeof in6);
    return prefixLength(reinterpret_cast<const unsigned char*>(&in6.sin6_addr), 16);
  }
  return 0;
}

class SystemInterfaces final : public InterfaceSource {
 public:
  Result<std::vector<Interface>> list() override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return fail(errnoError("getifaddrs", errno));
    std::vector<Interface> out;
    for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
      // Looked up anew for each entry, since push_back may move the elements and invalidate an
      // older pointer.
      Interface* iface = nullptr;
      for (auto& e : out) {
        if (e.name == it->ifa_name) iface = &e;
      }
      if (iface == nullptr) {
        Interface e;
        e.name = it->ifa_name;
        e.index = if_nametoindex(it->ifa_name);
        e.up = (it->ifa_flags & IFF_UP) != 0;
        e.running = (it->ifa_flags & IFF_RUNNING) != 0;
        e.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(e));
        iface = &out.back();
      }
      // An entry without an IP address still leaves its interface listed, possibly with empty
      // addrs.
      if (auto ip = IpAddr::fromSockaddr(it->ifa_addr)) {
        iface->addrs.push_back({*ip, maskBits(it->ifa_netmask)});
      }
    }
    freeifaddrs(head);
    return out;
  }
};

}  // namespace

int prefixLength(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    if (mask[i] == 0xff) {
      bits += 8;
      continue;
    }
    // The first byte that is not 0xff ends the count: ff ff f0 00 gives 8 + 8 + 4 = 20.
    bits += std::countl_one(static_cast<unsigned char>(mask[i]));
    break;
  }
  return bits;
}

std::unique_ptr<InterfaceSource> systemInterfaces() { return std::make_unique<SystemInterfaces>(); }

}  // namespace lumacord::platform
