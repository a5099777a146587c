/*
 * Parses address ranges and decides whether the relay may dial an address. DestPolicy::refusal
 * does the deciding: exempted ranges are looked at first, then the built-in table, then the host's
 * own addresses, and last the IPv4 address that a NAT64 address carries. Each comparison works on
 * the unmapped address, so writing an IPv4 address in its IPv6-mapped form changes nothing. The
 * range table is built once, on first use, and only read afterwards.
 */
#include "relay/dest_policy.h"

#include <charconv>

#include "platform/interfaces.h"

namespace lumacord::relay {
namespace {

// For range texts written in this file only: the result is dereferenced without looking at the
// error, so a new table entry must parse and have no bits set beyond its prefix.
IpRange mustParse(std::string_view text) { return *IpRange::parse(text); }

// The IPv4 address inside a NAT64 address (64:ff9b::/96), which a NAT64 gateway of the host's
// network would turn into that IPv4 destination.
std::optional<IpAddr> nat64Embedded(const IpAddr& ip) {
  static const IpRange kNat64 = mustParse("64:ff9b::/96");
  if (!ip.isV6() || !kNat64.contains(ip)) return std::nullopt;
  const std::uint8_t* b = ip.data();
  return IpAddr::v4({b[12], b[13], b[14], b[15]});
}

}  // namespace

Result<IpRange> IpRange::parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return fail("not an address range: " + std::string(text));
  // Starts with the full length, 32 or 128 bits, which is what a bare address keeps.
  IpRange r{*ip, static_cast<int>(ip->size() * 8)};
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    int n = -1;
    auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // The whole text after the slash must be a number, so "8x" and an empty prefix fail, and so
    // does /33 on an IPv4 address.
    if (ec != std::errc() || p != bits.data() + bits.size() || n < 0 || n > r.bits) {
      return fail("not an address range: " + std::string(text));
    }
    r.bits = n;
  }
  const std::uint8_t* b = r.net.data();
  for (int i = r.bits; i < static_cast<int>(r.net.size() * 8); ++i) {
    if (b[i / 8] & (0x80 >> (i % 8))) {
      return fail("address range has bits beyond its prefix: " + std::string(text));
    }
  }
  return r;
}

Result<std::vector<IpRange>> IpRange::parseList(std::string_view text) {
  std::vector<IpRange> out;
  for (;;) {
    auto comma = text.find(',');
    auto r = parse(text.substr(0, comma));
    if (!r) return fail(r.error());
    out.push_back(*r);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool IpRange::contains(const IpAddr& addr) const {
  IpAddr ip = addr.unmapped();
  if (ip.isV4() != net.isV4()) return false;
  const std::uint8_t* a = ip.data();
  const std::uint8_t* n = net.data();
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != n[i]) return false;
  }
  int rest = bits % 8;
  // Whole bytes have decided it. With a full-length prefix, a[full] below would lie past the end
  // of the address.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (n[full] & mask);
}

std::string IpRange::toString() const { return net.toString() + "/" + std::to_string(bits); }

const std::vector<ForbiddenRange>& forbiddenRanges() {
  static const std::vector<ForbiddenRange> kRanges = [] {
    std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"0.0.0.0/8", "unspecified address"},
        {"10.0.0.0/8", "private address"},
        {"100.64.0.0/10", "shared address"},
        {"127.0.0.0/8", "loopback address"},
        {"169.254.0.0/16", "link-local address"},
        {"172.16.0.0/12", "private address"},
        {"192.0.0.0/24", "reserved address"},
        {"192.168.0.0/16", "private address"},
        {"198.18.0.0/15", "reserved address"},
        {"224.0.0.0/4", "multicast address"},
        {"240.0.0.0/4", "reserved or broadcast address"},
        {"::/128", "unspecified address"},
        {"::1/128", "loopback address"},
        {"fc00::/7", "private address"},
        {"fe80::/10", "link-local address"},
        {"fec0::/10", "private address"},
        {"ff00::/8", "multicast address"},
    };
    std::vector<ForbiddenRange> out;
    for (auto [range, reason] : table) out.push_back({mustParse(range), reason});
    return out;
  }();
  return kRanges;
}

std::optional<std::string> DestPolicy::refusal(const IpAddr& addr) const {
  IpAddr ip = addr.unmapped();
  // Exemptions come first so that they win over both the table and the host's own addresses.
  for (const auto& r : allowed_) {
    if (r.contains(ip)) return std::nullopt;
  }
  for (const auto& f : forbiddenRanges()) {
    if (f.range.contains(ip)) return std::string(f.reason);
  }
  for (const auto& own : own_) {
    if (own.unmapped() == ip) return "address of this host";
  }
  if (auto v4 = nat64Embedded(ip)) {
    if (auto why = refusal(*v4)) return *why + " behind NAT64";
  }
  return std::nullopt;
}

std::vector<IpAddr> hostAddresses() {
  std::vector<IpAddr> out;
  auto list = platform::systemInterfaces()->list();
  if (!list) return out;
  for (const auto& i : *list) {
    for (const auto& a : i.addrs) out.push_back(a.ip);
  }
  return out;
}

}  // namespace lumacord::relay
