// An IP address (v4 or v6) as a small value type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace lumacord {

class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(std::array<std::uint8_t, 16> b);
  // Parses dotted IPv4 or textual IPv6 (no brackets, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
  // From a sockaddr of family AF_INET or AF_INET6; nullopt for other families.
  static std::optional<IpAddr> fromSockaddr(const sockaddr* sa);

  bool isV4() const { return v4_; }
  bool isV6() const { return !v4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool isV4Mapped() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; the address itself otherwise.
  IpAddr unmapped() const;
  bool isLoopback() const;     // 127/8, ::1
  bool isLinkLocal() const;    // 169.254/16, fe80::/10
  bool isUniqueLocal() const;  // fc00::/7
  bool isUnspecified() const;  // 0.0.0.0, ::

  // 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return v4_ ? 4 : 16; }

  std::string toString() const;
  bool operator==(const IpAddr&) const = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> b_{};  // IPv4 uses the first 4 bytes
};

// "host:port", with brackets around an IPv6 literal host.
std::string joinHostPort(std::string_view host, int port);
// Splits "host:port" or "[v6]:port"; nullopt when the port is missing or not 0..65535.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> splitHostPort(std::string_view address);

}  // namespace lumacord
