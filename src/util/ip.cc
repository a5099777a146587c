/*
 * Builds, classifies and prints IP addresses held as network-order bytes with a family flag, and
 * joins or splits host and port text. Parsed text and socket addresses both end in v4() or v6().
 * The loopback and link-local tests first unwrap an IPv4-mapped address, while the unique-local
 * and unspecified tests look at the bytes as stored.
 */
#include "util/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace lumacord {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  // The default constructor zeroes all 16 bytes, so the 12 unused ones are equal in every IPv4
  // address and the defaulted comparison works.
  IpAddr a;
  a.v4_ = true;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> b) {
  IpAddr a;
  a.v4_ = false;
  a.b_ = b;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return v4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying avoids alignment and aliasing trouble; the caller must have a whole sockaddr_in
    // behind the pointer, or a sockaddr_in6 in the branch below.
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6(b);
  }
  return std::nullopt;
}

bool IpAddr::isV4Mapped() const {
  if (v4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

IpAddr IpAddr::unmapped() const {
  if (!isV4Mapped()) return *this;
  return v4({b_[12], b_[13], b_[14], b_[15]});
}

bool IpAddr::isLoopback() const {
  IpAddr a = unmapped();
  if (a.v4_) return a.b_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b_[i] != 0) return false;
  }
  return a.b_[15] == 1;
}

bool IpAddr::isLinkLocal() const {
  IpAddr a = unmapped();
  if (a.v4_) return a.b_[0] == 169 && a.b_[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool IpAddr::isUniqueLocal() const { return !v4_ && (b_[0] & 0xfe) == 0xfc; }

bool IpAddr::isUnspecified() const {
  for (size_t i = 0; i < size(); ++i) {
    if (b_[i] != 0) return false;
  }
  return true;
}

std::string IpAddr::toString() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(v4_ ? AF_INET : AF_INET6, b_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string joinHostPort(std::string_view host, int port) {
  std::string out;
  // A colon is taken as the sign of an IPv6 literal, so host must come without brackets.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    hp.host = std::string(address.substr(1, close - 1));
    portText = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return std::nullopt;  // bare v6 needs brackets
    portText = address.substr(colon + 1);
  }
  if (portText.empty()) return std::nullopt;
  unsigned port = 0;
  auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be consumed, which refuses "80x"; signs fail as well, because from_chars
  // accepts none for an unsigned value.
  if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  hp.port = static_cast<std::uint16_t>(port);
  return hp;
}

}  // namespace lumacord
