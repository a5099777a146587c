// The test runner (one test at a time, what is stored, the events) and the automatic tester's
// decisions over simulated time.
#include "core/speed/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/speed/auto_tester.h"
#include "core/speed/speed_fixture.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using testing::CapturedEvents;

// A result of 10 s per direction: the data use that the rates give.
TestResult measured(double down, double up) {
  TestResult r;
  r.down = down;
  r.up = up;
  DataUse used{static_cast<std::uint64_t>(down * 1.25e6), static_cast<std::uint64_t>(up * 1.25e6)};
  r.links = std::vector<LinkResult>{{"en0", "WLAN", down, up, 0, used}};
  r.used = used;
  return r;
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest()
      : dir_(std::filesystem::path(::testing::TempDir()) /
             ("runner_" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))),
        store_((std::filesystem::create_directories(dir_), dir_.string())) {}
  ~RunnerTest() override { std::filesystem::remove_all(dir_); }

  SpeedRunner& runner() {
    if (!runner_) {
      runner_ = std::make_unique<SpeedRunner>(
          RunnerDeps{&events_.writer(), &store_, &clock_,
                     [this](bool) {
                       return TestPlan{bonded_.load(), {{"en0", "WLAN", "10.0.0.2", 1, false}}};
                     },
                     [this] {
                       ++bondedRuns_;
                       return next_;
                     },
                     [this](const std::vector<LinkInfo>& entries) {
                       ++directRuns_;
                       directEntries_ = entries;
                       if (hold_) hold_->wait();
                       return next_;
                     }});
    }
    return *runner_;
  }

  std::filesystem::path dir_;
  ResultStore store_;
  ManualClock clock_;  // wall time 1,800,000,000 s after the epoch
  CapturedEvents events_;
  std::atomic<bool> bonded_{false};
  std::atomic<int> bondedRuns_{0}, directRuns_{0};
  std::vector<LinkInfo> directEntries_;  // what the last direct test was given
  TestResult next_ = measured(50, 10);
  std::unique_ptr<Event> hold_;  // when set, the direct test waits for it
  std::unique_ptr<SpeedRunner> runner_;
};

TEST_F(RunnerTest, StartsStampsStoresAndReports) {
  EXPECT_TRUE(runner().speedTest(false));
  EXPECT_EQ(directRuns_, 1);
  auto lines = events_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The start names the test's kind and the links it loads; the direct test gets those.
  EXPECT_EQ(lines[0],
            "{\"auto\":false,\"bonded\":false,\"ev\":\"speed\","
            "\"links\":[{\"label\":\"WLAN\",\"name\":\"en0\"}],\"phase\":\"start\"}\n");
  ASSERT_EQ(directEntries_.size(), 1u);
  EXPECT_EQ(directEntries_[0].name, "en0");
  // The data the test moved, in all and per link, as its done event and the stored result.
  EXPECT_EQ(lines[1],
            "{\"at\":1800000000000,\"auto\":false,\"bonded\":false,\"bytes_down\":62500000,"
            "\"bytes_up\":12500000,\"down\":50,\"ev\":\"speed\","
            "\"links\":[{\"bytes_down\":62500000,\"bytes_up\":12500000,\"down\":50,"
            "\"label\":\"WLAN\",\"name\":\"en0\",\"ping\":0,\"up\":10}],"
            "\"phase\":\"done\",\"ping\":0,\"up\":10}\n");
  auto last = store_.getLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at, 1'800'000'000'000);
  EXPECT_EQ(last->down, 50);
  // What was stored survives a restart.
  ResultStore again(dir_.string());
  again.loadLast();
  ASSERT_TRUE(again.getLast());
  EXPECT_EQ(*again.getLast(), *last);
}

TEST_F(RunnerTest, ChoosesTheBondedTestWhenItApplies) {
  bonded_ = true;
  next_.bonded = true;
  EXPECT_TRUE(runner().speedTest(true));
  EXPECT_EQ(bondedRuns_, 1);
  EXPECT_EQ(directRuns_, 0);
  auto done = events_.all().back();
  EXPECT_EQ(done["auto"], true);
  EXPECT_EQ(done["bonded"], true);
  EXPECT_TRUE(store_.getLast()->autoRun);
}

TEST_F(RunnerTest, ResultThatMeasuredNothingIsAFailureAndNotStored) {
  EXPECT_TRUE(runner().speedTest(false));  // stores 50/10
  const auto earlier = store_.getLast();
  struct Case {
    double down, up, ping;
    bool bonded, stored;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {0, 0, 0, false, false,
       "Die Messung ist fehlgeschlagen: Der Messserver war über keine Leitung erreichbar."},
      {0, 0, 12, false, false,
       "Die Messung ist fehlgeschlagen: Der Messserver antwortet, hat aber über keine Leitung "
       "Daten übertragen."},
      {0, 0, 0, true, false,
       "Die Messung ist fehlgeschlagen: Über den Server kamen keine Daten an."},
      {0, 0.5, 0, false, true, ""},
      {3, 0, 0, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.down) + "/" + std::to_string(c.up));
    next_ = measured(c.down, c.up);
    next_.ping = c.ping;
    next_.bonded = c.bonded;
    bonded_ = c.bonded;
    const auto before = store_.getLast();
    EXPECT_TRUE(runner().speedTest(false));
    auto done = events_.all().back();
    EXPECT_EQ(done["phase"], "done");
    EXPECT_EQ(done["down"].get<double>(), c.down);
    EXPECT_EQ(done["up"].get<double>(), c.up);
    EXPECT_EQ(done.value("error", ""), c.error);
    if (c.stored) {
      EXPECT_EQ(store_.getLast()->down, c.down);
    } else {
      EXPECT_EQ(store_.getLast(), before);
      EXPECT_EQ(before, earlier);
    }
  }
}

TEST_F(RunnerTest, SecondRequestDuringATestIsDroppedSilently) {
  hold_ = std::make_unique<Event>();
  std::thread first([&] { EXPECT_TRUE(runner().speedTest(false)); });
  for (int i = 0; i < 10'000 && directRuns_ == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(directRuns_, 1);  // the first test runs and waits
  EXPECT_FALSE(runner().speedTest(false));
  EXPECT_FALSE(runner().speedTest(true));
  EXPECT_EQ(events_.lines().size(), 1u);  // only the first test's "start"
  hold_->fire();
  first.join();
  EXPECT_EQ(directRuns_, 1);
  EXPECT_EQ(events_.lines().size(), 2u);
  // The flag is clear again afterwards.
  EXPECT_TRUE(runner().speedTest(false));
  EXPECT_EQ(directRuns_, 2);
}

mux::TunnelStat tunnel(std::string name) {
  mux::TunnelStat s;
  s.Name = std::move(name);
  return s;
}

LinkInfo link(std::string name) { return LinkInfo{name, name, "10.0.0.2", 1, false}; }

TEST(LinkSetKeyTest, BondedWithServerAndTunnelsElseDirect) {
  const std::vector<mux::TunnelStat> tunnels{tunnel("en0#0"), tunnel("en0#1"), tunnel("en5#0")};
  const std::vector<LinkInfo> active{link("en0"), link("en5"), link("en7")};
  EXPECT_EQ(bondedNames(tunnels), (std::vector<std::string>{"en0", "en5"}));
  EXPECT_EQ(linkSetKey(true, tunnels, active), "b:en0,en5");
  EXPECT_EQ(linkSetKey(false, tunnels, active), "d:en0,en5,en7");
  EXPECT_EQ(linkSetKey(true, {}, active), "d:en0,en5,en7");
  EXPECT_EQ(linkSetKey(false, {}, {}), "d:");
}

TEST(SomeLinkUnmeasuredTest, LinkWithoutAUsableResult) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "unmeasured";
  std::filesystem::create_directories(dir);
  ResultStore store(dir.string());
  EXPECT_TRUE(someLinkUnmeasured({link("en0")}, store));  // no result at all
  TestResult r = measured(10, 0);
  r.links->push_back({"en5", "LAN", 0, 0, 3});
  ASSERT_TRUE(store.saveLast(r));
  EXPECT_FALSE(someLinkUnmeasured({link("en0")}, store));
  EXPECT_TRUE(someLinkUnmeasured({link("en0"), link("en5")}, store));  // en5 measured 0/0
  EXPECT_TRUE(someLinkUnmeasured({link("en7")}, store));               // en7 not in it
  EXPECT_FALSE(someLinkUnmeasured({}, store));
  std::filesystem::remove_all(dir);
}

// The automatic tester's decisions as a table over simulated time: every row is one look,
// `at` seconds after the tester took up its work. A due test is taken as started at once.
struct Look {
  int at;
  bool server;
  std::string key;
  bool unmeasured;
  std::string due;  // the key tested at this look, or empty
};

struct Scenario {
  std::string name;
  std::vector<Look> looks;
};

class AutoScheduleTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(AutoScheduleTest, Decisions) {
  const SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  AutoSchedule s({}, t0);
  for (const Look& l : GetParam().looks) {
    SCOPED_TRACE("at " + std::to_string(l.at) + " s, key " + l.key);
    SteadyTime now = t0 + std::chrono::seconds(l.at);
    auto due = s.look(l.server, l.key, l.unmeasured, now);
    EXPECT_EQ(due.value_or(""), l.due);
    if (due) s.tested(*due, now);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoScheduleTest,
    ::testing::Values(
        // Stable for more than 6 s, no test in the last 120 s: tested once, never again.
        Scenario{"SettledLinkSetIsTestedOnce",
                 {{0, false, "d:en0,en5", false, ""},
                  {6, false, "d:en0,en5", false, ""},  // exactly 6 s: not yet
                  {8, false, "d:en0,en5", false, "d:en0,en5"},
                  {10, false, "d:en0,en5", false, ""},
                  {5000, false, "d:en0,en5", false, ""}}},
        // A new link set after a test waits for the spacing: 120 s when all are measured...
        Scenario{"SpacingMeasured",
                 {{0, false, "d:en0", false, ""},
                  {8, false, "d:en0", false, "d:en0"},
                  {10, false, "d:en0,en5", false, ""},
                  {30, false, "d:en0,en5", false, ""},
                  {128, false, "d:en0,en5", false, ""},  // exactly 120 s after the test
                  {130, false, "d:en0,en5", false, "d:en0,en5"}}},
        // ... and 25 s while a link has no usable result.
        Scenario{"SpacingUnmeasured",
                 {{0, false, "d:en0", true, ""},
                  {8, false, "d:en0", true, "d:en0"},
                  {10, false, "d:en0,en5", true, ""},
                  {32, false, "d:en0,en5", true, ""},
                  {34, false, "d:en0,en5", true, "d:en0,en5"}}},
        // A configured server gets 20 s for its tunnels before a direct key is taken.
        Scenario{"ServerGraceBeforeDirect",
                 {{0, true, "d:en0", false, ""},
                  {18, true, "d:en0", false, ""},
                  {20, true, "d:en0", false, ""},  // the key changes now
                  {26, true, "d:en0", false, ""},
                  {28, true, "d:en0", false, "d:en0"}}},
        Scenario{"TunnelsWithinTheGrace",
                 {{0, true, "d:en0", false, ""},
                  {10, true, "b:en0", false, ""},
                  {18, true, "b:en0", false, "b:en0"}}},
        // A flapping key restarts the settle time; returning to a tested set is a change.
        Scenario{"ChangesRestartTheSettleTime",
                 {{0, false, "d:a", false, ""},
                  {4, false, "d:a,b", false, ""},
                  {8, false, "d:a", false, ""},
                  {14, false, "d:a", false, ""},
                  {16, false, "d:a", false, "d:a"},
                  {20, false, "d:a,b", false, ""},
                  {140, false, "d:a,b", false, "d:a,b"},
                  {142, false, "d:a", false, ""},
                  {260, false, "d:a", false, ""},  // exactly 120 s after the last test
                  {262, false, "d:a", false, "d:a"}}},
        Scenario{"EmptyKeyIsNeverTested", {{0, true, "", false, ""}, {30, true, "", false, ""}}}),
    [](const auto& info) { return info.param.name; });

// The tester's own loop on a manual clock: the first look after 4 s, looks every 2 s, one
// automatic test per link set, also recorded when refused.
TEST(AutoTesterTest, LoopRunsOneAutomaticTestPerLinkSet) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "auto_loop";
  std::filesystem::create_directories(dir);
  ResultStore store(dir.string());
  ManualClock clock;
  CapturedEvents events;
  std::atomic<int> runs{0};
  SpeedRunner runner({&events.writer(), &store, &clock, [](bool) { return TestPlan{}; }, nullptr,
                      [&](const std::vector<LinkInfo>&) {
                        ++runs;
                        return measured(20, 5);
                      }});
  Event stop;
  std::thread loop([&] {
    autoTester({&clock, &runner, &store, [] { return false; },
                [] { return std::vector<mux::TunnelStat>{}; },
                [] { return std::vector<LinkInfo>{link("en0")}; }, &stop});
  });
  // Sleep 1 is the first wait; sleep n + 1 follows look n. Looks at 4, 6, 8, 10, 12 s: the
  // key is set at 4 s and due at 12 s (more than 6 s later).
  auto stepTo = [&](int sleeps) { EXPECT_TRUE(clock.waitForSleepCalls(sleeps)); };
  stepTo(1);
  clock.advance(4s);
  for (int look = 1; look <= 4; ++look) {
    stepTo(look + 1);
    clock.advance(2s);
  }
  stepTo(6);
  EXPECT_EQ(runs, 1);
  auto first = events.all();
  EXPECT_FALSE(first.empty());
  if (!first.empty()) {
    EXPECT_EQ(first.front()["auto"], true);
    EXPECT_EQ(first.front()["phase"], "start");
  }
  for (int look = 6; look < 200; ++look) {  // the same links for another 6 minutes
    clock.advance(2s);
    stepTo(look + 1);
  }
  EXPECT_EQ(runs, 1);
  stop.fire();
  loop.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumacord::core
