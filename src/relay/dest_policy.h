// Which addresses the relay may dial for a stream. The relay runs on a host with services of
// its own (loopback, the cloud's metadata service, a private network); a client must reach
// the internet through it, never those. The operator exempts ranges with -allow-dest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/ip.h"

namespace lumacord::relay {

// An address range: the first `bits` bits of `net`.
struct IpRange {
  IpAddr net;
  int bits = 0;

  // "10.0.0.0/8", "fc00::/7"; a bare address is the range of that address alone. Bits set
  // beyond the prefix are an error (they would hide a typing mistake).
  [[nodiscard]] static Result<IpRange> parse(std::string_view text);
  // "a,b,c": every item a range.
  [[nodiscard]] static Result<std::vector<IpRange>> parseList(std::string_view text);
  // IPv4-mapped IPv6 addresses count as their IPv4 address.
  bool contains(const IpAddr& ip) const;
  std::string toString() const;
};

// The ranges no stream may reach unless exempted: loopback, unspecified, link-local (the
// metadata service 169.254.169.254 among them), private, shared, multicast, broadcast and
// the other reserved ones, for IPv4 and IPv6. Each with the reason a refusal names.
struct ForbiddenRange {
  IpRange range;
  std::string_view reason;
};
const std::vector<ForbiddenRange>& forbiddenRanges();

class DestPolicy {
 public:
  // allowed: ranges exempted by the operator; own: the host's own addresses (always
  // refused unless exempted, whatever their range).
  DestPolicy(std::vector<IpRange> allowed, std::vector<IpAddr> own)
      : allowed_(std::move(allowed)), own_(std::move(own)) {}

  // nullopt when a stream may reach ip; otherwise why not ("loopback address", ...).
  std::optional<std::string> refusal(const IpAddr& ip) const;

 private:
  std::vector<IpRange> allowed_;
  std::vector<IpAddr> own_;
};

// The addresses of this host's interfaces (none when they cannot be read).
std::vector<IpAddr> hostAddresses();

}  // namespace lumacord::relay
