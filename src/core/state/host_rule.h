// Rules per host: which way the connections to a host take. A rule is a host pattern and a
// way; the first rule of the ordered list whose pattern matches a target's host decides.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/ip.h"

namespace lumacord::core {

// At most this many rules are stored.
inline constexpr std::size_t kMaxRules = 200;
// A host name has at most this many characters (without a trailing dot).
inline constexpr std::size_t kMaxHostNameChars = 253;

// A host pattern:
// - "example.com": that name and every name below it (www.example.com);
// - "*.example.com": only the names below it;
// - "192.0.2.7", "2001:db8::1": that address;
// - "192.0.2.0/24", "2001:db8::/32": every address of the network.
// Names are matched without regard to case and to a trailing dot; a name pattern never
// matches an address literal, nor an address pattern a name.
struct HostPattern {
  enum class Kind { kName, kBelow, kNet };
  Kind kind = Kind::kName;
  std::string name;  // kName, kBelow: lower case, no trailing dot, no "*."
  IpAddr net;        // kNet: the network address (bits past the prefix are zero)
  int prefix = 0;    // kNet: the prefix length (32 or 128 for a single address)
  std::string text;  // the pattern as given (trimmed), as stored and shown
};

// The pattern `text` names, or the German reason why it is no pattern. A valid pattern has
// no white space and no scheme ("https://"); a name consists of labels of letters, digits
// and hyphens (no hyphen at either end of a label, at most 63 characters each) with at most
// 253 characters in all; a network is an address with a prefix length of its family.
[[nodiscard]] Result<HostPattern> parsePattern(std::string_view text);

// Whether `host` (a target's host: a name, or an address literal without brackets) matches.
bool matches(const HostPattern& pattern, std::string_view host);

// Where a rule sends the connections it matches.
struct RuleWay {
  enum class Kind { kDirect, kBond, kLink };
  Kind kind = Kind::kDirect;
  std::string link;  // kLink: the link's name (an interface name such as en0), not empty
  bool operator==(const RuleWay&) const = default;
};

// "direct", "bond", "link:NAME": the spelling of the file, the command and the events.
std::string waySpelling(const RuleWay& way);
// The way a spelling names exactly, or the German reason why it names none.
[[nodiscard]] Result<RuleWay> parseWay(std::string_view text);

struct HostRule {
  HostPattern pattern;
  RuleWay way;
};
using RuleList = std::vector<HostRule>;

// A rule as the command and the file give it, before it is checked.
struct RuleText {
  std::string host;
  std::string way;
};

// Every rule checked, in order; the first bad one gives the German error, which names its
// position (from 1) and pattern and says why. More than kMaxRules rules are refused.
[[nodiscard]] Result<RuleList> parseRules(const std::vector<RuleText>& rules);

// The first rule whose pattern matches host; null when none does.
const HostRule* firstMatch(const RuleList& rules, std::string_view host);

}  // namespace lumacord::core
