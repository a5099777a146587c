/*
 * Checks the text of per-host rules and picks the rule that applies to a host. parseRules sends
 * each entry through parsePattern and parseWay; parsePattern hands addresses and networks to
 * parseNet and checks names with nameProblem. The resulting patterns are already normalized
 * (lower-case names, masked networks), and matches relies on that when firstMatch tries the rules
 * in order. Nothing here keeps state between calls.
 */
#include "core/state/host_rule.h"

#include <algorithm>
#include <charconv>

#include "util/strings.h"

namespace lumacord::core {
namespace {

constexpr std::size_t kMaxLabelChars = 63;
constexpr std::size_t kMaxLinkNameChars = 64;
// How much of a bad pattern an error message quotes.
constexpr std::size_t kQuotedChars = 60;

bool isSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

bool hasSpaceOrControl(std::string_view s) {
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and count as
  // control characters, so a link name with an umlaut would be refused.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return isSpaceOrControl(static_cast<unsigned char>(c)); });
}

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Why `name` (lower case, without a trailing dot) is no host name; empty when it is one.
std::string nameProblem(std::string_view name) {
  if (name.size() > kMaxHostNameChars) return "Der Hostname ist länger als 253 Zeichen";
  const std::string kBadName =
      "Kein gültiger Hostname: erlaubt sind Buchstaben, Ziffern und Bindestriche, durch Punkte "
      "getrennt";
  std::string_view last;
  // Takes one label per turn and leaves only after the one with no dot behind it, so an empty
  // label is seen too: "a..b" and "a." both fail here.
  for (std::string_view rest = name;;) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), isLabelChar)) {
      return kBadName;
    }
    if (label.size() > kMaxLabelChars) return "Ein Teil des Hostnamens ist länger als 63 Zeichen";
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // 1.2.3.999 looks like an address but is none; no top-level name is all digits.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "Keine gültige IP-Adresse";
  }
  return {};
}

// Clears the bits of a past the prefix.
IpAddr maskTo(const IpAddr& a, int prefix) {
  std::array<std::uint8_t, 16> b{};
  std::copy(a.data(), a.data() + a.size(), b.begin());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // keep is how many leading bits of byte i survive. For prefix 20 it is 8, 8, 4, 0: 0xff00 >> 4
    // is 0xff0, whose low byte 0xf0 keeps the upper half of the third byte.
    int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  if (a.isV4()) return IpAddr::v4({b[0], b[1], b[2], b[3]});
  return IpAddr::v6(b);
}

Result<HostPattern> parseNet(std::string_view text) {
  const char* kBadNet = "Keine gültige Netzangabe (CIDR), etwa 192.168.0.0/16 oder 2001:db8::/32";
  std::size_t slash = text.find('/');
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return fail(slash == std::string_view::npos ? "Keine gültige IP-Adresse" : kBadNet);
  int bits = addr->isV4() ? 32 : 128;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // from_chars stops at the first character that is no digit, so end must reach the end of p:
    // "24x" is refused.
    if (p.empty() || p.size() > 3 || ec != std::errc() || end != p.data() + p.size() ||
        prefix < 0 || prefix > bits) {
      return fail(kBadNet);
    }
  }
  HostPattern out;
  out.kind = HostPattern::Kind::kNet;
  out.net = maskTo(*addr, prefix);
  out.prefix = prefix;
  out.text = std::string(text);
  return out;
}

// The host as matching sees it: an address, or a lower-case name without a trailing dot.
std::string normalName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return toLowerAscii(host);
}

bool inNet(const HostPattern& p, const IpAddr& host) {
  IpAddr a = host.unmapped();
  // A prefix counts bits of its own family, so a /24 is never applied to an address of the other
  // one.
  if (a.isV4() != p.net.isV4()) return false;
  return maskTo(a, p.prefix) == p.net;
}

// At most kQuotedChars characters of s, cut at a character boundary, "…" when cut.
std::string quoted(std::string_view s) {
  if (s.size() <= kQuotedChars) return std::string(s);
  // The limit counts bytes. Continuation bytes of UTF-8 look like 10xxxxxx, so n steps back off
  // them: with a two-byte character at 59 and 60, the cut falls at 59 and drops it whole.
  std::size_t n = kQuotedChars;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

}  // namespace

Result<HostPattern> parsePattern(std::string_view text) {
  if (text.empty()) return fail("Das Muster ist leer");
  if (hasSpaceOrControl(text)) return fail("Das Muster enthält Leerzeichen");
  if (text.find("://") != std::string_view::npos) {
    return fail("Das Muster enthält ein Schema (wie https://): anzugeben ist nur der Host");
  }
  // Address literals must be caught here because IPv6 addresses contain colons; a colon that gets
  // past this line is an error.
  if (text.find('/') != std::string_view::npos || IpAddr::parse(text)) return parseNet(text);
  if (text.find(':') != std::string_view::npos) {
    return fail("Keine gültige IP-Adresse und kein Hostname (ein Port gehört nicht dazu)");
  }
  HostPattern out;
  out.text = std::string(text);
  std::string_view name = text;
  if (name.starts_with("*.")) {
    out.kind = HostPattern::Kind::kBelow;
    name.remove_prefix(2);
  }
  if (name.find('*') != std::string_view::npos) {
    return fail("Ein * ist nur am Anfang erlaubt, als *.example.com");
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  out.name = toLowerAscii(name);
  if (std::string problem = nameProblem(out.name); !problem.empty()) return fail(problem);
  return out;
}

bool matches(const HostPattern& pattern, std::string_view host) {
  auto addr = IpAddr::parse(host);
  if (pattern.kind == HostPattern::Kind::kNet) return addr && inNet(pattern, *addr);
  if (addr || host.empty()) return false;
  std::string name = normalName(host);
  bool below = name.size() > pattern.name.size() && name.ends_with(pattern.name) &&
               name[name.size() - pattern.name.size() - 1] == '.';
  return below || (pattern.kind == HostPattern::Kind::kName && name == pattern.name);
}

std::string waySpelling(const RuleWay& way) {
  switch (way.kind) {
    case RuleWay::Kind::kBond:
      return "bond";
    case RuleWay::Kind::kLink:
      return "link:" + way.link;
    case RuleWay::Kind::kDirect:
      break;
  }
  return "direct";
}

Result<RuleWay> parseWay(std::string_view text) {
  if (text == "direct") return RuleWay{RuleWay::Kind::kDirect, {}};
  if (text == "bond") return RuleWay{RuleWay::Kind::kBond, {}};
  if (!text.starts_with("link:")) {
    return fail("Unbekannter Weg: erlaubt sind direct, bond und link:NAME");
  }
  std::string_view link = text.substr(5);
  if (link.empty()) return fail("Beim Weg link:NAME fehlt der Name der Leitung (etwa link:en0)");
  if (hasSpaceOrControl(link) || link.size() > kMaxLinkNameChars) {
    return fail("Kein gültiger Name einer Leitung: höchstens 64 Zeichen, ohne Leerzeichen");
  }
  return RuleWay{RuleWay::Kind::kLink, std::string(link)};
}

Result<RuleList> parseRules(const std::vector<RuleText>& rules) {
  if (rules.size() > kMaxRules) {
    return fail("Höchstens " + std::to_string(kMaxRules) + " Regeln sind erlaubt, nicht " +
                std::to_string(rules.size()));
  }
  RuleList out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto where = [&] {
      return "Regel " + std::to_string(i + 1) + " („" + quoted(rules[i].host) + "“): ";
    };
    auto pattern = parsePattern(rules[i].host);
    if (!pattern) return fail(where() + pattern.error().text);
    auto way = parseWay(rules[i].way);
    if (!way) return fail(where() + way.error().text);
    out.push_back({std::move(*pattern), std::move(*way)});
  }
  return out;
}

const HostRule* firstMatch(const RuleList& rules, std::string_view host) {
  for (const HostRule& r : rules) {
    if (matches(r.pattern, host)) return &r;
  }
  return nullptr;
}

}  // namespace lumacord::core
