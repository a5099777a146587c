// The link manager over an injected link list and settings, dialling the in-memory relay,
// its rounds stepped on a manual clock.
#include "core/uplink/link_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/uplink/fake_relay.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeRelay;

// What the injected link source and settings report; the test changes it between rounds.
struct World {
  std::vector<LinkInfo> links = {{"en0", "LAN-Kabel", "10.0.0.2", 4, false},
                                 {"en5", "WLAN", "192.168.1.20", 7, false},
                                 {"en7", "iPhone (USB)", "172.20.10.2", 9, false}};
  std::set<std::string> off = {"en7"};
  bool mainMode = false;
  std::string primary;  // in main-link mode; empty: none found
  std::shared_ptr<const ServerCfg> server = std::make_shared<ServerCfg>(FakeRelay::server());
  std::int64_t perLink = 2;
  std::set<std::string> standby;  // links whose role stands by
};

class LinkManagerTest : public ::testing::Test {
 protected:
  ~LinkManagerTest() override {
    manager_.reset();
    sess_->Close();
  }

  // Starts the manager and waits for its first round.
  void start() {
    int n = clock_.sleepCalls();
    manager_ = std::make_unique<LinkManager>(deps());
    manager_->start(sess_);
    ASSERT_TRUE(clock_.waitForSleepCalls(n + 1));
  }
  // Changes the world, lets 2 s pass and waits for the round that follows.
  void nextRound(const std::function<void(World&)>& change = {}) {
    {
      std::lock_guard lock(mu_);
      if (change) change(world_);
    }
    int n = clock_.sleepCalls();
    clock_.advance(kManagerRound);
    ASSERT_TRUE(clock_.waitForSleepCalls(n + 1));
  }

  // Runs fn on the world under its lock.
  template <class F>
  auto read(F fn) {
    std::lock_guard lock(mu_);
    return fn(world_);
  }

  LinkManager::Deps deps() {
    LinkManager::Deps d;
    d.listLinks = [this] { return read([](const World& w) { return w.links; }); };
    d.mainMode = [this] { return read([](const World& w) { return w.mainMode; }); };
    d.primaryLink = [this] {
      return read([](const World& w) -> std::optional<LinkInfo> {
        for (const auto& l : w.links) {
          if (l.name == w.primary) return l;
        }
        return std::nullopt;
      });
    };
    d.isOff = [this](const std::string& name) {
      return read([&](const World& w) { return w.off.contains(name); });
    };
    d.standsBy = [this](const std::string& name) {
      return read([&](const World& w) { return w.standby.contains(name); });
    };
    d.settings = [this] {
      return read([](const World& w) { return UplinkSettings{w.server, w.perLink}; });
    };
    d.dial = relay_.dialer();
    d.clock = &clock_;
    d.wake = &wake_;
    return d;
  }

  std::vector<std::string> runNames() const {
    std::vector<std::string> names;
    for (const auto& [name, run] : manager_->published().linkRuns) names.push_back(name);
    return names;
  }
  std::vector<std::string> helloNames() const {
    auto names = relay_.names();
    std::sort(names.begin(), names.end());
    return names;
  }
  bool tunnelsUp(int n) const {
    return eventually([&] { return relay_.liveTunnels() == n && sess_->TunnelCount() == n; });
  }

  FakeRelay relay_;  // outlives the manager's dial loops
  ManualClock clock_;
  WakeSignal wake_;
  std::mutex mu_;  // guards world_: the manager's tasks read it
  World world_;
  std::shared_ptr<mux::Session> sess_ = mux::Session::NewSession(true, mux::SessionId{7});
  std::unique_ptr<LinkManager> manager_;
};

TEST_F(LinkManagerTest, OneRunPerSwitchedOnLinkWithPerLinkTunnels) {
  start();
  auto pub = manager_->published();
  EXPECT_EQ(pub.linkList, world_.links);  // switched-off links are listed too
  EXPECT_EQ(runNames(), (std::vector<std::string>{"en0", "en5"}));
  ASSERT_TRUE(tunnelsUp(4));
  EXPECT_EQ(helloNames(), (std::vector<std::string>{"en0#0", "en0#1", "en5#0", "en5#1"}));
  for (const auto& [name, run] : manager_->published().linkRuns) {
    EXPECT_TRUE(eventually([&] { return run->status().up == 2; })) << name;
    EXPECT_EQ(run->info().name, name);
  }

  manager_->stop();  // ends every tunnel
  EXPECT_EQ(sess_->TunnelCount(), 0);
  EXPECT_TRUE(eventually([&] { return relay_.liveTunnels() == 0; }));
}

// Main-link mode leaves the primary link to direct connections. Switching to bonded mode
// wakes the manager, which starts the primary link's run without waiting out the 2 s.
TEST_F(LinkManagerTest, MainModeLeavesOutThePrimaryUntilWokenIntoBondMode) {
  world_.mainMode = true;
  world_.primary = "en0";
  start();
  EXPECT_EQ(runNames(), std::vector<std::string>{"en5"});
  ASSERT_TRUE(tunnelsUp(2));

  {
    std::lock_guard lock(mu_);
    world_.mainMode = false;
  }
  wake_.send();
  ASSERT_TRUE(clock_.waitForSleepCalls(2));  // the clock has not moved
  EXPECT_EQ(runNames(), (std::vector<std::string>{"en0", "en5"}));
  EXPECT_TRUE(tunnelsUp(4));
}

// Which runs a change between two rounds keeps, replaces (new run, old tunnels killed) or
// ends. The base world has runs for en0 and en5 with two tunnels each.
TEST_F(LinkManagerTest, ReplacementRules) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(World&)> change;
    Names runs;      // after the round
    Names replaced;  // runs that are new objects
  };
  auto withServer = [](std::function<void(ServerCfg&)> f) {
    return [f](World& w) {
      auto s = std::make_shared<ServerCfg>(*w.server);
      f(*s);
      w.server = s;
    };
  };
  const Case cases[] = {
      {"nothing", [](World&) {}, {"en0", "en5"}, {}},
      {"tunnels per link", [](World& w) { w.perLink = 3; }, {"en0", "en5"}, {}},
      {"address", [](World& w) { w.links[0].ip = "10.0.0.3"; }, {"en0", "en5"}, {"en0"}},
      {"label", [](World& w) { w.links[1].label = "WLAN 2"; }, {"en0", "en5"}, {"en5"}},
      {"an IPv6 address beside IPv4, server at an IPv4 address",
       [](World& w) { w.links[0].ip6 = "2001:db8::2"; },
       {"en0", "en5"},
       {}},
      {"server host",
       withServer([](ServerCfg& s) { s.host = "other.test"; }),
       {"en0", "en5"},
       {"en0", "en5"}},
      {"server key",
       withServer([](ServerCfg& s) { s.key = FakeRelay::kSecondKeyHex; }),
       {"en0", "en5"},
       {"en0", "en5"}},
      {"server port",
       withServer([](ServerCfg& s) { s.port = 8443; }),
       {"en0", "en5"},
       {"en0", "en5"}},
      {"starts standing by", [](World& w) { w.standby.insert("en5"); }, {"en0", "en5"}, {"en5"}},
      {"switched off", [](World& w) { w.off.insert("en5"); }, {"en0"}, {}},
      {"link gone", [](World& w) { w.links.erase(w.links.begin()); }, {"en5"}, {}},
      {"primary in main-link mode",
       [](World& w) {
         w.mainMode = true;
         w.primary = "en5";
       },
       {"en0"},
       {}},
      {"server removed", [](World& w) { w.server = nullptr; }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World{};
    sess_ = mux::Session::NewSession(true, mux::SessionId{7});
    start();
    ASSERT_TRUE(tunnelsUp(4));
    auto before = manager_->published().linkRuns;
    int hellos = static_cast<int>(relay_.names().size());

    nextRound(c.change);
    auto after = manager_->published();
    EXPECT_EQ(after.linkList, world_.links);
    EXPECT_EQ(runNames(), c.runs);
    Names replaced;
    for (const auto& [name, run] : after.linkRuns) {
      if (before.contains(name) && before[name] != run) replaced.push_back(name);
    }
    EXPECT_EQ(replaced, c.replaced);
    for (const auto& [name, run] : before) {
      bool kept = after.linkRuns.contains(name) && after.linkRuns[name] == run;
      EXPECT_EQ(run->stopped().fired(), !kept) << name;
      if (!kept) {
        EXPECT_TRUE(eventually([&] { return run->status().up == 0; })) << name;
      }
    }
    // Each replaced run dials its two tunnels afresh; kept runs keep theirs.
    int live = 2 * static_cast<int>(c.runs.size());
    EXPECT_TRUE(tunnelsUp(live));
    EXPECT_TRUE(eventually([&] {
      return static_cast<int>(relay_.names().size()) ==
             hellos + 2 * static_cast<int>(c.replaced.size());
    }));

    manager_.reset();
    sess_->Close();
    ASSERT_TRUE(eventually([&] { return relay_.liveTunnels() == 0; }));
  }
}

// A link that stands by says so in its tunnels' hellos, so that the relay keeps it on standby
// too; when it stops standing by, its tunnels are dialled again without the mark.
TEST_F(LinkManagerTest, AStandbyLinksTunnelsCarryTheMarkInTheirHellos) {
  world_.standby = {"en5"};
  start();
  ASSERT_TRUE(tunnelsUp(4));
  EXPECT_EQ(helloNames(),
            (std::vector<std::string>{"en0#0", "en0#1", "en5#0+standby", "en5#1+standby"}));

  nextRound([](World& w) { w.standby.clear(); });
  EXPECT_TRUE(tunnelsUp(4));
  EXPECT_TRUE(eventually([&] { return relay_.names().size() == 6; }));
  EXPECT_EQ(helloNames(), (std::vector<std::string>{"en0#0", "en0#1", "en5#0", "en5#0+standby",
                                                    "en5#1", "en5#1+standby"}));
}

// With the server at an IPv6 address, a run whose link gains or loses its IPv6 address is
// replaced (its dials depend on it); another IPv6 address of the link changes nothing.
TEST_F(LinkManagerTest, IPv6ServerRunsFollowTheLinksIPv6) {
  auto server = std::make_shared<ServerCfg>(*world_.server);
  server->host = "2001:db8::1";
  world_.server = server;
  start();
  ASSERT_TRUE(tunnelsUp(4));
  auto runOf = [&](const std::string& name) { return manager_->published().linkRuns.at(name); };
  auto en0 = runOf("en0"), en5 = runOf("en5");
  nextRound([](World& w) { w.links[0].ip6 = "2001:db8::2"; });
  EXPECT_NE(runOf("en0"), en0);
  EXPECT_EQ(runOf("en0")->info().ip6, "2001:db8::2");
  EXPECT_EQ(runOf("en5"), en5);
  en0 = runOf("en0");
  nextRound([](World& w) { w.links[0].ip6 = "2001:db8::3"; });
  EXPECT_EQ(runOf("en0"), en0);
  nextRound([](World& w) { w.links[0].ip6.clear(); });
  EXPECT_NE(runOf("en0"), en0);
  EXPECT_TRUE(tunnelsUp(4));
}

}  // namespace
}  // namespace lumacord::core
