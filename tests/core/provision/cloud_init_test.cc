#include "core/provision/cloud_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/tool_runner.h"
#include "util/file.h"

namespace lumacord::core::provision {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'a');
const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQ\n-----END EC PRIVATE KEY-----\n";
const std::string kAmdDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kArmDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

RelaySource source() { return {"https://downloads.lumacord.test/relay/", kAmdDigest, kArmDigest}; }

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(LUMACORD_SOURCE_DIR) + "/tests/core/provision/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(Indent, Cases) {
  struct Case {
    std::string text, prefix, want;
  };
  for (const auto& c : std::vector<Case>{
           {"a\n\nb\n\n", "xx", "xxa\nxx\nxxb"},
           {"one", "  ", "  one"},
           {"", "p", "p"},
           {"\n\n", "p", "p"},
           {"a\r\nb\n", ">", ">a\r\n>b"},
           {"\nlead", "-", "-\n-lead"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(indent(c.text, c.prefix), c.want);
  }
}

TEST(CloudInit, MatchesTheGoldenDocument) {
  std::string upper = kAmdDigest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  RelaySource src = source();
  src.sha256Amd64 = upper;  // digests are written in lower case
  auto build = relayBuildFor("x86", src);
  ASSERT_TRUE(build) << build.error().text;
  std::string token(64, ' ');
  for (size_t i = 0; i < token.size(); ++i) token[i] = i % 2 ? 'b' : 'a';
  EXPECT_EQ(cloudInit(*build, token, kCert, kKey), readFixture("cloud_init_amd64.yaml"));
}

TEST(CloudInit, ArchitectureChoosesBuildAndDigest) {
  struct Case {
    std::string arch, path, digest;
  };
  for (const auto& c : std::vector<Case>{
           {"arm", "lumacord-server-linux-arm64-1.0.0-2", kArmDigest},
           {"x86", "lumacord-server-linux-amd64-1.0.0-2", kAmdDigest},
           {"riscv", "lumacord-server-linux-amd64-1.0.0-2", kAmdDigest},
       }) {
    SCOPED_TRACE(c.arch);
    auto build = relayBuildFor(c.arch, source());
    ASSERT_TRUE(build) << build.error().text;
    EXPECT_EQ(build->url, "https://downloads.lumacord.test/relay/lumacord-server/" + c.path);
    std::string doc = cloudInit(*build, kToken, kCert, kKey);
    EXPECT_NE(doc.find("'" + build->url + "' ]\n"), std::string::npos);
    EXPECT_NE(doc.find("'echo \"" + c.digest + "  /usr/local/bin/lumacord-server\" | sha256sum"),
              std::string::npos);
    const std::string other = c.digest == kArmDigest ? kAmdDigest : kArmDigest;
    EXPECT_EQ(doc.find(other), std::string::npos);
  }
}

TEST(CloudInit, ContentBlocksAreIndentedAndTheDocumentEndsAtEnable) {
  auto build = relayBuildFor("x86", source());
  ASSERT_TRUE(build);
  std::string doc = cloudInit(*build, kToken, kCert, kKey);
  const std::string last = "  - [ systemctl, enable, --now, lumacord ]\n";
  ASSERT_GE(doc.size(), last.size());
  EXPECT_EQ(doc.substr(doc.size() - last.size()), last);

  bool inContent = false;
  int contentLines = 0;
  for (const auto& l : lines(doc)) {
    if (l == "    content: |") {
      inContent = true;
      continue;
    }
    if (l.rfind("  - ", 0) == 0 || l == "runcmd:") inContent = false;
    if (!inContent) continue;
    ++contentLines;
    EXPECT_EQ(l.substr(0, 6), "      ") << l;
  }
  EXPECT_EQ(contentLines, 8 + 47 + 11);  // configuration, unit, network settings
}

// The relay's service unit, as the cloud-init document writes it and as the Debian package
// installs it, rated by the service manager's own security check where it is installed.
TEST(CloudInit, ServiceUnitsAreSandboxed) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "no systemd-analyze";
  auto build = relayBuildFor("x86", source());
  ASSERT_TRUE(build);
  std::string doc = cloudInit(*build, kToken, kCert, kKey);
  std::string cloudUnit;
  bool inUnit = false;
  for (const auto& l : lines(doc)) {
    if (l == "  - path: /etc/systemd/system/lumacord.service") {
      inUnit = true;
    } else if (inUnit && l.starts_with("  - path:")) {
      break;
    } else if (inUnit && l.starts_with("      ")) {
      cloudUnit += l.substr(6) + "\n";
    }
  }
  ASSERT_NE(cloudUnit.find("ExecStart="), std::string::npos);
  std::string shipped =
      readFile(std::string(LUMACORD_SOURCE_DIR) + "/packaging/lumacord.service").value_or("");
  ASSERT_NE(shipped.find("ExecStart=/usr/bin/lumacord-server"), std::string::npos);

  auto dir =
      std::filesystem::temp_directory_path() / ("lumacord-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [name, unit] : std::vector<std::pair<std::string, std::string>>{
           {"cloud-init", cloudUnit}, {"package", shipped}}) {
    SCOPED_TRACE(name);
    // The sandbox the relay relies on, whatever the rating.
    for (const char* line : {"DynamicUser=yes\n", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
                             "LoadCredential=config.json:/etc/lumacord/config.json\n",
                             "IPAddressDeny=169.254.169.254 link-local multicast\n",
                             "TasksMax=13000\n", "-config %d/config.json\n",
                             "MemoryMax=3584M\n", "StateDirectory=lumacord\n"}) {
      EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    auto path = dir / "lumacord.service";
    std::ofstream(path) << unit;
    auto r = platform::systemToolRunner()->run(
        {analyze, {"security", "--offline=true", "--no-pager", path.string()}, {}, 60s});
    ASSERT_TRUE(r) << r.error().text;
    auto at = r->combined.find("Overall exposure level for lumacord.service: ");
    ASSERT_NE(at, std::string::npos) << r->combined;
    double exposure = std::stod(r->combined.substr(at + 45));
    EXPECT_LE(exposure, 2.0) << r->combined;
  }
  std::filesystem::remove_all(dir);
}

TEST(CloudInit, RelayConfigurationReadsBack) {
  std::string text = relayConfig(kToken, kCert, kKey);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j, nlohmann::json({{"cert", kCert},
                               {"key", kKey},
                               {"listen", ":443"},
                               {"tokens", nlohmann::json::array({kToken})}}));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(lines(text)[1].substr(0, 9), "  \"cert\":");
}

TEST(RelaySource, UnusableSettingsAreRefused) {
  struct Case {
    const char* name;
    RelaySource src;
    std::string arch;
    std::string error;  // a part of the text; empty: usable
  };
  const std::string base = "https://dl.example.test";
  const Case cases[] = {
      {"usable", {base, kAmdDigest, ""}, "x86", ""},
      {"no base", {"", kAmdDigest, kArmDigest}, "x86", "LUMACORD_RELAY_DOWNLOAD_URL"},
      {"plain http",
       {"http://dl.example.test", kAmdDigest, ""},
       "x86",
       "LUMACORD_RELAY_DOWNLOAD_URL"},
      {"quote in the URL",
       {base + "/x' ]\n  - [ rm", kAmdDigest, ""},
       "x86",
       "LUMACORD_RELAY_DOWNLOAD_URL"},
      {"blank in the URL", {base + "/a b", kAmdDigest, ""}, "x86", "LUMACORD_RELAY_DOWNLOAD_URL"},
      {"no amd64 digest", {base, "", kArmDigest}, "x86", "LUMACORD_RELAY_SHA256_AMD64"},
      {"no arm64 digest", {base, kAmdDigest, ""}, "arm", "LUMACORD_RELAY_SHA256_ARM64"},
      {"short digest", {base, kAmdDigest.substr(1), ""}, "x86", "LUMACORD_RELAY_SHA256_AMD64"},
      {"shell in the digest",
       {base, kAmdDigest.substr(4) + "\";rm", ""},
       "x86",
       "LUMACORD_RELAY_SHA256_AMD64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = relayBuildFor(c.arch, c.src);
    if (c.error.empty()) {
      EXPECT_TRUE(b) << b.error().text;
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().text.find(c.error), std::string::npos) << b.error().text;
  }

  EXPECT_TRUE(relaySourceUsable({base, "", kArmDigest}));
  EXPECT_TRUE(relaySourceUsable({base, kAmdDigest, ""}));
  auto none = relaySourceUsable({base, "", ""});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text.find("Prüfsumme"), std::string::npos);
}

}  // namespace
}  // namespace lumacord::core::provision
