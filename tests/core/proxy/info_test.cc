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
function isInNet(h, net, mask) {
  function ip(a) { return a.split(".").reduce(function (x, y) { return x * 256 + +y; }, 0); }
  return ((ip(h) & ip(mask)) >>> 0) === ((ip(net) & ip(mask)) >>> 0);
}
)";

// Runs the PAC script for port in a JavaScript engine and returns its answer for each host,
// one per line.
std::string evaluate(int port, const std::vector<std::string>& hosts) {
  testing::TempDir dir;
  std::string path = dir / "pac.js";
  std::ofstream js(path);
  js << kPacHelpers << pacText(port);
  for (const auto& h : hosts) {
    js << "console.log(FindProxyForURL(\"http://" << h << "/\", \"" << h << "\"));\n";
  }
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

TEST(InfoText, OneLineWithNameAndVersion) {
  std::string info = infoText(18765);
  EXPECT_TRUE(info.starts_with("Lumacord 1.0.0"));
  EXPECT_EQ(info.find('\n'), info.size() - 1);
}

}  // namespace
}  // namespace lumacord::core
