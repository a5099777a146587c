#include "core/proxy/info.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>

#include "e2e/temp_dir.h"

namespace lumacord::core {
namespace {

constexpr const char* kNode = "/usr/bin/node";

// The standard PAC helper functions, as browsers and macOS define them (IPv4 only).
constexpr const char* kPacHelpers = R"(
function isPlainHostName(h) { return h.indexOf(".") < 0; }
function shExpMatch(s, p) {
  var re = p.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp("^" + re + "$").test(s);
}
function dnsDomainIs(h, d) { return h.length >= d.length && h.substring(h.length - d.length) == d; }
function isInNet(h, net, mask) {
  function ip(a) { return a.split(".").reduce(function (x, y) { return x * 256 + +y; }, 0); }
  return ((ip(h) & ip(mask)) >>> 0) === ((ip(net) & ip(mask)) >>> 0);
}
)";

// Runs the PAC script for port in a JavaScript engine and returns its answer for each host,
// one per line.
std::string evaluate(int port, const std::vector<std::string>& hosts,
                     const RuleList* rules = nullptr, const std::string& after = "") {
  testing::TempDir dir;
  std::string path = dir / "pac.js";
  std::ofstream js(path);
  js << kPacHelpers << pacText(port, rules);
  for (const auto& h : hosts) {
    js << "console.log(FindProxyForURL(\"http://" << h << "/\", \"" << h << "\"));\n";
  }
  js << after;
  js.close();
  std::string out;
  FILE* p = ::popen((std::string(kNode) + " " + path + " 2>&1").c_str(), "r");
  if (!p) return "(cannot run node)";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(PacFile, RulesDecideOnTheHost) {
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "no JavaScript engine (" << kNode << ")";
  const std::string proxy = "PROXY 127.0.0.1:18765; DIRECT";
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "DIRECT"},      {"intranet", "DIRECT"},       {"printer.local", "DIRECT"},
      {"a.b.local", "DIRECT"},      {"10.1.2.3", "DIRECT"},       {"172.16.5.4", "DIRECT"},
      {"172.31.255.255", "DIRECT"}, {"172.32.0.1", proxy},        {"192.168.1.1", "DIRECT"},
      {"192.169.1.1", proxy},       {"127.0.0.1", "DIRECT"},      {"169.254.3.3", "DIRECT"},
      {"100.64.0.1", "DIRECT"},     {"100.127.255.1", "DIRECT"},  {"100.128.0.1", proxy},
      {"8.8.8.8", proxy},           {"2001:db8::1", "DIRECT"},    {"::1", "DIRECT"},
      {"example.com", proxy},       {"local.example.com", proxy}, {"www.localhost.example", proxy},
  };
  std::vector<std::string> hosts;
  std::string want;
  for (const auto& [host, answer] : cases) {
    hosts.push_back(host);
    want += answer + "\n";
  }
  EXPECT_EQ(evaluate(18765, hosts), want);
}

TEST(PacFile, CommentLineAndEnd) {
  std::string pac = pacText(18800);
  EXPECT_TRUE(pac.starts_with("//"));
  EXPECT_NE(pac.substr(0, pac.find('\n')).find("Lumacord"), std::string::npos);
  EXPECT_TRUE(pac.ends_with("\n"));
  EXPECT_NE(pac.find("\"PROXY 127.0.0.1:18800; DIRECT\""), std::string::npos);
}

// The rules in the PAC file: hosts with a "direct" rule go direct, hosts whose first matching
// rule has another way go to the proxy (even local and private ones: the proxy follows the
// rule), the first matching rule wins, and IPv6 networks are left to the proxy.
TEST(PacFile, RulesPerHost) {
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "no JavaScript engine (" << kNode << ")";
  auto rules = parseRules({{"*.cdn.example", "bond"},
                           {"Example.COM.", "direct"},
                           {"*.video.example", "direct"},
                           {"bank.example", "link:usb0"},
                           {"203.0.113.0/24", "direct"},
                           {"198.51.100.7", "direct"},
                           {"10.9.0.0/16", "bond"},
                           {"128.0.0.0/1", "bond"},
                           {"2001:db8::/32", "bond"},
                           {"cdn.example", "direct"},
                           {"printer.local", "bond"}});
  ASSERT_TRUE(rules) << rules.error().text;
  const std::string proxy = "PROXY 127.0.0.1:18765; DIRECT";
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "DIRECT"},
      {"www.example.com", "DIRECT"},
      {"WWW.EXAMPLE.COM", "DIRECT"},
      {"example.com.", "DIRECT"},
      {"notexample.com", proxy},
      {"video.example", proxy},  // only below it
      {"a.video.example", "DIRECT"},
      {"bank.example", proxy},  // a link rule: the proxy dials it over the link
      {"203.0.113.77", "DIRECT"},
      {"203.0.114.1", proxy},
      {"198.51.100.7", "DIRECT"},
      {"198.51.100.8", proxy},
      {"10.9.1.1", proxy},  // a private address with a bond rule goes to the proxy
      {"10.8.1.1", "DIRECT"},
      {"8.8.8.8", proxy},
      {"192.168.1.1", proxy},    // 128.0.0.0/1: bond
      {"a.cdn.example", proxy},  // the bond rule comes first
      {"cdn.example", "DIRECT"},
      {"printer.local", proxy},
      {"2001:db8::1", "DIRECT"},  // IPv6 literals go direct; the proxy checks its networks
  };
  std::vector<std::string> hosts;
  std::string want;
  for (const auto& [host, answer] : cases) {
    hosts.push_back(host);
    want += answer + "\n";
  }
  EXPECT_EQ(evaluate(18765, hosts, &*rules), want);
}

// What a rule puts into the script is an escaped literal: even a pattern that the check
// would refuse cannot end the string or add code.
TEST(PacFile, RulePatternsCannotInjectCode) {
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "no JavaScript engine (" << kNode << ")";
  RuleList hostile;
  for (const char* name : {R"(a");globalThis.pwned=1;(")", "a\n globalThis.pwned=1;//",
                           "a\\\");globalThis.pwned=1;//", "a</script>'`${globalThis.pwned=1}`"}) {
    HostRule r;
    r.pattern.kind = HostPattern::Kind::kName;
    r.pattern.name = name;
    r.way.kind = RuleWay::Kind::kDirect;
    hostile.push_back(r);
  }
  EXPECT_EQ(evaluate(18765, {"example.com"}, &hostile, "console.log(typeof globalThis.pwned);\n"),
            "PROXY 127.0.0.1:18765; DIRECT\nundefined\n");
}

TEST(InfoText, OneLineWithNameAndVersion) {
  std::string info = infoText(18765);
  EXPECT_TRUE(info.starts_with("Lumacord 1.0.0"));
  EXPECT_EQ(info.find('\n'), info.size() - 1);
}

}  // namespace
}  // namespace lumacord::core
