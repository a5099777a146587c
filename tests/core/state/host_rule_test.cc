/*
 * Table tests for the rules that send a host over a chosen way. A pattern text goes through
 * parsePattern and a way text through parseWay; parseRules does both for a whole list, and matches
 * and firstMatch then answer for one host. A refused text comes back as an error value, and the
 * tests search its German text for a fragment that tells which check refused it. No state is
 * shared between the tests.
 */
#include "core/state/host_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace lumacord::core {
namespace {

// Which hosts each pattern matches: names with their subdomains, "*." only subdomains, case
// and a trailing dot ignored; addresses and networks only address literals of their family
// (an IPv4-mapped IPv6 literal counts as IPv4); a name pattern never an address.
TEST(HostPattern, MatchTable) {
  struct Case {
    const char* pattern;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "WWW.Example.COM.", true},
      {"Example.COM.", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"example.com", "com", false},
      {"example.com", "", false},
      {"*.example.com", "example.com", false},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "x.y.Example.com.", true},
      {"*.example.com", "xexample.com", false},
      {"localhost", "localhost", true},
      {"localhost", "127.0.0.1", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"1.2.3.4", "::ffff:1.2.3.4", true},
      {"10.0.0.0/8", "10.200.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of a network are ignored
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"0.0.0.0/0", "example.com", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:DB8::1", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
      {"::1", "::1", true},
      // A name that looks like an address is no name.
      {"example.com", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.host);
    auto p = parsePattern(c.pattern);
    // ASSERT ends the whole test at the first refused pattern, because the next line dereferences
    // the result.
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(matches(*p, c.host), c.want);
  }
}

// Patterns refused before anything is stored, each with its German reason.
TEST(HostPattern, RefusedWithReason) {
  // The pattern is a std::string because the over-long names are built at run time.
  struct Case {
    std::string pattern;
    const char* reason;  // a part of the error text
  };
  // Some rows break two rules and so fix the order of the checks. A slash is judged before the
  // characters: the script text gives "Hostname" without slashes and "CIDR" with them. The last
  // row has 254 characters and a final label before ".com" of 99, yet the total limit of 253 is
  // what must be reported.
  const Case cases[] = {
      {"", "leer"},
      {"exa mple.com", "Leerzeichen"},
      {"example.com\t", "Leerzeichen"},
      {"https://example.com", "Schema"},
      {"example.com/path", "CIDR"},
      {"10.0.0.0/33", "CIDR"},
      {"10.0.0.0/", "CIDR"},
      {"10.0.0.0/-1", "CIDR"},
      {"10.0.0.0/8x", "CIDR"},
      {"2001:db8::/129", "CIDR"},
      {"10.0.0/8", "CIDR"},
      {"1.2.3.999", "IP-Adresse"},
      {"1.2.3", "IP-Adresse"},
      {"example.com:443", "Port"},
      {"[::1]", "Hostname"},
      {"fe80::1%eth0", "IP-Adresse"},
      {"a..b", "Hostname"},
      {".example.com", "Hostname"},
      {"-a.example.com", "Hostname"},
      {"a-.example.com", "Hostname"},
      {"ex_ample.com", "Hostname"},
      {"exämple.com", "Hostname"},
      {"ex'ample.com", "Hostname"},
      {"a\";alert(1)", "Hostname"},
      {"a\";alert(1);//", "CIDR"},
      {"*", "*"},
      {"*.", "Hostname"},
      {"a.*.example.com", "*"},
      {"**.example.com", "*"},
      {std::string(64, 'a') + ".com", "63"},
      {std::string(250, 'a').replace(50, 1, ".").replace(100, 1, ".").replace(150, 1, ".") + ".com",
       "253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = parsePattern(c.pattern);
    ASSERT_FALSE(p);
    // Only a fragment is compared, so the wording around it can change freely.
    EXPECT_NE(p.error().text.find(c.reason), std::string::npos) << p.error().text;
  }
  // The longest name there may be.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, with three labels at their own limit of 63.
  ASSERT_EQ(longest.size(), kMaxHostNameChars);
  EXPECT_TRUE(parsePattern(longest));
  // The trailing dot is not counted, so 254 characters pass here.
  EXPECT_TRUE(parsePattern(longest + "."));
}

TEST(RuleWay, SpellingsRoundTripAndBadOnesAreRefused) {
  // waySpelling must undo parseWay exactly.
  for (const char* s : {"direct", "bond", "link:en0", "link:wlp2s0", "link:usb0"}) {
    SCOPED_TRACE(s);
    auto w = parseWay(s);
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_EQ(waySpelling(*w), s);
  }
  // The link member holds the name alone, without the "link:" prefix.
  EXPECT_EQ(parseWay("link:en0")->link, "en0");
  // The spelling is case-sensitive, and "link:" needs a name that is not empty and has no space.
  for (const char* s : {"", "Direct", "bonded", "link", "link:", "link:a b", "via:en0"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(parseWay(s));
  }
}

// The list is checked whole: the first bad rule names its position and pattern, and at most
// kMaxRules are taken.
TEST(ParseRules, FirstBadRuleIsNamed) {
  // Parsing does not ask whether a link exists, so a rule for an absent interface is accepted.
  auto ok = parseRules({{"a.example", "direct"}, {"10.0.0.0/8", "link:gone0"}});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->size(), 2u);

  // Rule 3 is bad too, so naming rule 2 shows that the first bad one is reported. Positions count
  // from 1.
  auto bad = parseRules({{"a.example", "direct"}, {"b c", "bond"}, {"d", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Regel 2 („b c“): Das Muster enthält Leerzeichen");
  auto badWay = parseRules({{"a.example", "link:"}});
  ASSERT_FALSE(badWay);
  EXPECT_EQ(badWay.error().text.rfind("Regel 1 („a.example“): ", 0), 0u) << badWay.error().text;

  // Identical rules are allowed; only their number is limited.
  std::vector<RuleText> many(kMaxRules, RuleText{"a.example", "bond"});
  EXPECT_TRUE(parseRules(many));
  many.push_back({"a.example", "bond"});
  auto tooMany = parseRules(many);
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().text.find("200"), std::string::npos);
}

TEST(ParseRules, FirstMatchWins) {
  auto rules = parseRules({{"*.video.example", "direct"},
                           {"video.example", "link:usb0"},
                           {"example", "bond"},
                           {"192.0.2.0/24", "direct"}});
  ASSERT_TRUE(rules);
  struct Case {
    const char* host;
    const char* way;  // null: no rule
  };
  const Case cases[] = {
      {"cdn.video.example", "direct"}, {"video.example", "link:usb0"}, {"www.example", "bond"},
      {"192.0.2.55", "direct"},        {"198.51.100.1", nullptr},      {"other.test", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const HostRule* r = firstMatch(*rules, c.host);
    if (c.way == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(waySpelling(r->way), c.way);
    }
  }
}

}  // namespace
}  // namespace lumacord::core
