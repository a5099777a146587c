// The core's tunnels to the real relay: lumacord-core in test mode, its three test links
// pointing at lumacord-server in the same network namespace, the server record written into
// config.json before the start. Tunnels are observed through the relay's log.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "e2e/core_process.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "util/file.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTunnels = {"a#0", "a#1", "b#0", "b#1", "c#0", "c#1"};

// A core whose three test links a, b and c lead to `relay`, with `key` as its server key.
std::unique_ptr<CoreProcess> startCore(const RelayProcess& relay, const std::string& dir,
                                       const std::string& key) {
  nlohmann::json server = {{"host", relay.code().host},
                           {"port", relay.code().port},
                           {"key", key},
                           {"pin", relay.code().pin}};
  // Bonded mode: in main-link mode the primary link (a) would carry no tunnels.
  nlohmann::json cfg = {{"server", server}, {"mode", "bond"}};
  if (!writeFileAtomic(joinPath(dir, "config.json"), cfg.dump(), 0600)) {
    ADD_FAILURE() << "cannot write config.json";
    return nullptr;
  }
  CoreOptions opts;
  opts.dir = dir;
  std::string to = relay.address();
  opts.testLinks = "a=" + to + ",b=" + to + ",c=" + to;
  opts.wrap = joinNetnsWrap(relay.pid());
  auto core = CoreProcess::start(opts);
  if (core && !core->waitEvent("state")) ADD_FAILURE() << "no first state";
  return core;
}

// Per tunnel name, the session tags of the "tunnel <session>/<name> opened" lines.
std::map<std::string, std::set<std::string>> openedTunnels(const RelayProcess& relay) {
  static const std::regex line(R"(tunnel ([0-9a-f]+)/(\S+) opened from )");
  std::map<std::string, std::set<std::string>> out;
  std::string log = relay.errorOutput();
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out[(*it)[2]].insert((*it)[1]);
  }
  return out;
}

// Waits until the relay's log shows every tunnel of the three links opened, all in one
// session; returns that session's tag.
std::string waitForAllTunnels(RelayProcess& relay) {
  for (const auto& name : kTunnels) {
    EXPECT_TRUE(relay.waitLog("/" + name + " opened from ", 20s)) << name << "\n"
                                                                  << relay.errorOutput();
  }
  auto opened = openedTunnels(relay);
  std::set<std::string> sessions;
  for (const auto& [name, tags] : opened) sessions.insert(tags.begin(), tags.end());
  EXPECT_EQ(opened.size(), kTunnels.size());
  EXPECT_EQ(sessions.size(), 1u) << relay.errorOutput();
  return sessions.empty() ? "" : *sessions.begin();
}

class UplinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    relay_ = RelayProcess::start();
    ASSERT_TRUE(relay_);
  }

  TempDir dir_;
  std::unique_ptr<RelayProcess> relay_;
};

// Two tunnels per link come up in one session; when the relay restarts (same identity, no
// memory of the session) they come back by themselves.
TEST_F(UplinkE2E, TwoTunnelsPerLinkAndBackAfterARelayRestart) {
  auto core = startCore(*relay_, dir_.path(), relay_->code().key);
  ASSERT_TRUE(core);
  std::string session = waitForAllTunnels(*relay_);
  ASSERT_FALSE(session.empty());

  relay_->signal(SIGKILL);
  ASSERT_TRUE(relay_->waitExit());
  // The namespace lives on in the core; the new relay serves the same configuration there.
  auto again = RelayProcess::restart(*relay_, joinNetnsWrap(core->pid()));
  ASSERT_TRUE(again);
  EXPECT_EQ(waitForAllTunnels(*again), session);
  EXPECT_NE(again->errorOutput().find("session " + session + " opened"), std::string::npos);
  EXPECT_EQ(core->stop(), 0);
}

// With a key the relay does not accept, every link keeps trying and no tunnel opens.
TEST_F(UplinkE2E, WrongKeyOpensNoTunnel) {
  auto core = startCore(*relay_, dir_.path(), std::string(64, '0'));
  ASSERT_TRUE(core);
  // Each of the six loops is refused at least once (its first attempt), then backs off. A
  // peer without the key can cause any number of such refusals, so the relay sums them up
  // once a minute ("N hellos refused in the last 60 s (from 1 source): N Server-Schlüssel
  // stimmt nicht"), the first minute counted from its start.
  auto end = std::chrono::steady_clock::now() + 80s;
  auto refusals = [&] {
    static const std::regex refused(
        R"(hellos? refused in the last \d+ s \(from \d+ sources?\)(:|:.*;) (\d+) )"
        R"(Server-Schlüssel stimmt nicht)");
    std::string log = relay_->errorOutput();
    long n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), refused), e; it != e; ++it) {
      n += std::stol((*it)[2]);
    }
    return n;
  };
  while (refusals() < 6 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(refusals(), 6) << relay_->errorOutput();
  EXPECT_TRUE(openedTunnels(*relay_).empty()) << relay_->errorOutput();
  EXPECT_EQ(core->stop(), 0);
}

}  // namespace
}  // namespace lumacord::testing
