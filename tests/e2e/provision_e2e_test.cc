// Renting a server end to end: the real core asks the Hetzner fake for offers and creates a
// server; the fake, on "POST /servers", starts a real lumacord-server from the configuration
// inside the cloud-init document it received; the core waits for it, stores it and brings
// tunnels up to it. Everything shares one network namespace made by the test, where the
// server's model address 127.0.0.1:443 is the relay.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/core_process.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "e2e/temp_dir.h"
#include "fakes/hetzner_fake.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The relay configuration written by the cloud-init document (its first "content" block).
std::string relayConfigOf(const std::string& userData) {
  const std::string marker = "    content: |\n";
  size_t from = userData.find(marker);
  size_t to = userData.find("  - path: /etc/systemd");
  if (from == std::string::npos || to == std::string::npos) return "";
  std::string block = userData.substr(from + marker.size(), to - from - marker.size());
  std::string out;  // drop the six blanks of indentation
  for (size_t pos = 0; pos < block.size();) {
    size_t nl = block.find('\n', pos);
    std::string line = block.substr(pos, nl - pos);
    out += line.substr(std::min<size_t>(6, line.size())) + "\n";
    pos = nl == std::string::npos ? block.size() : nl + 1;
  }
  return out;
}

TEST(ProvisionE2E, CreateRentsAServerWhoseRelayCarriesTunnels) {
  LUMACORD_REQUIRE_NETNS();
  auto holder = namespaceHolder();
  ASSERT_TRUE(holder);
  std::unique_ptr<HetznerFake> fake;
  {
    InNetnsOf in(holder->pid());  // the fake's listener lives in the shared namespace
    ASSERT_TRUE(in.ok());
    fake = std::make_unique<HetznerFake>();
  }
  fake->setToken("secret-token");
  fake->setModel({.runningAfterPolls = 1, .ipAfterPolls = 1, .ip = "127.0.0.1"});
  TempDir relayDir;
  std::mutex mu;
  std::unique_ptr<Process> relay;  // guarded by mu
  std::string relayConfig;         // guarded by mu
  fake->onCreate([&](const HetznerFake::Server& s) {
    std::lock_guard lock(mu);
    relayConfig = relayConfigOf(s.userData);
    std::ofstream(relayDir / "config.json") << relayConfig;
    std::string error;
    relay = Process::start({{relayBinary(), "-config", relayDir / "config.json"},
                            cleanEnvironment(),
                            joinNetnsWrap(holder->pid())},
                           &error);
    if (!relay) ADD_FAILURE() << "lumacord-server: " << error;
  });

  CoreOptions opts;
  opts.testLinks = "a=127.0.0.1:443";
  opts.wrap = joinNetnsWrap(holder->pid());
  opts.env = {{"LUMACORD_HETZNER_API", fake->baseUrl()},
              {"LUMACORD_CA_FILE", fake->caFile()},
              {"LUMACORD_RELAY_DOWNLOAD_URL", "https://127.0.0.1:1/builds"},
              {"LUMACORD_RELAY_SHA256_AMD64", std::string(64, 'a')},
              {"LUMACORD_RELAY_SHA256_ARM64", std::string(64, 'b')}};
  auto core = CoreProcess::start(std::move(opts));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  ASSERT_TRUE(core->send(R"({"cmd":"mode","mode":"bond"})"));

  ASSERT_TRUE(core->send(R"({"cmd":"quote","token":"secret-token"})"));
  auto quote = core->waitEvent("quote");
  ASSERT_TRUE(quote);
  ASSERT_EQ((*quote)["ok"], true) << quote->dump();
  const json& first = (*quote)["options"][0];
  std::string pick = first["type"].get<std::string>() + "@" + first["location"].get<std::string>();

  ASSERT_TRUE(
      core->send(json{{"cmd", "create"}, {"token", "secret-token"}, {"pick", pick}}.dump()));
  std::optional<json> setup;
  for (int i = 0; i < 100; ++i) {
    setup = core->waitEvent("setup", 60s);
    ASSERT_TRUE(setup) << "no end of the set-up";
    ASSERT_FALSE(setup->contains("error")) << setup->dump();
    if (setup->contains("done")) break;
  }
  ASSERT_TRUE(setup && setup->contains("done"));
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state);
  for (int i = 0; i < 20 && !(*state)["server"].contains("hetzner"); ++i) {
    state = core->waitEvent("state");
    ASSERT_TRUE(state);
  }
  EXPECT_EQ((*state)["server"]["host"], "127.0.0.1");
  EXPECT_EQ((*state)["server"]["hetzner"]["type"], first["type"]);
  EXPECT_EQ((*state)["server"]["outdated"], false);

  // The stored record: the relay's key and the pin of the certificate in its configuration.
  auto cfg = json::parse(std::ifstream(core->dir() + "/config.json"));
  {
    std::lock_guard lock(mu);
    auto relayCfg = json::parse(relayConfig);
    EXPECT_EQ(relayCfg["tokens"][0], cfg["server"]["key"]);
  }
  EXPECT_EQ(cfg["server"]["port"], 443);
  EXPECT_EQ(cfg["server"]["build"], "2");
  // The token went to no file of the core.
  std::ifstream cfgText(core->dir() + "/config.json");
  std::string text((std::istreambuf_iterator<char>(cfgText)), {});
  EXPECT_EQ(text.find("secret-token"), std::string::npos);

  // A working bonded server: the core's tunnels reach the relay.
  auto end = std::chrono::steady_clock::now() + 20s;
  bool tunnels = false;
  while (!tunnels && std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mu);
      tunnels = relay && relay->errorOutput().find("/a#1 opened") != std::string::npos;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(tunnels);
}

}  // namespace
}  // namespace lumacord::testing
