// The measuring loops of both tests on a manual clock: warm-up, mark, progress series, and
// byte sums that shrink when a tunnel is replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/speed/bonded_test.h"
#include "core/speed/direct_test.h"
#include "core/speed/phase_meter.h"
#include "core/speed/speed_fixture.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using testing::CapturedEvents;

TEST(PhaseMeterTest, AverageSinceTheStartUntilTheMarkIsOlderThanItsMinimumAge) {
  // Key "a" is silent for the first 2 s, then moves 250,000 bytes per 250 ms step (8 Mbit/s);
  // "b" moves 125,000 bytes per step throughout (4 Mbit/s).
  PhaseMeter meter({});
  struct Row {
    int step;
    double total;
  };
  const Row rows[] = {
      {1, 4},                         // 125,000 B in 0.25 s
      {8, 4},                         // 2.0 s: not yet past the warm-up
      {9, 1.375e6 * 8 / 2.25 / 1e6},  // 2.25 s: the mark is set, still the average
      {10, 1.75e6 * 8 / 2.5 / 1e6},   // the mark is exactly 250 ms old: still the average
      {11, 12},                       // now the rates since the mark: 8 + 4
      {40, 12},
  };
  int next = 0;
  for (int k = 1; k <= 40; ++k) {
    ByteCounts counts{{"a", std::uint64_t(std::max(0, k - 8)) * 250'000},
                      {"b", std::uint64_t(k) * 125'000}};
    double total = meter.sample(k * 250ms, counts);
    if (rows[next].step == k) {
      SCOPED_TRACE(k);
      EXPECT_DOUBLE_EQ(total, rows[next].total);
      ++next;
    }
  }
  EXPECT_DOUBLE_EQ(meter.rates().at("a"), 8);
  EXPECT_DOUBLE_EQ(meter.rates().at("b"), 4);
  EXPECT_DOUBLE_EQ(meter.measuredTotal(), 12);
  EXPECT_DOUBLE_EQ(meter.pct(2500ms), 0.25);
  EXPECT_DOUBLE_EQ(meter.pct(11s), 1);
}

TEST(PhaseMeterTest, KeyMissingAtTheMarkCountsFromZero) {
  PhaseMeter meter({});
  meter.sample(2250ms, {{"a", 1000}});
  meter.sample(2750ms, {{"a", 1000}, {"b", 62'500}});
  EXPECT_DOUBLE_EQ(meter.rates().at("a"), 0);
  EXPECT_DOUBLE_EQ(meter.rates().at("b"), 1);  // 62,500 B × 8 in 0.5 s
}

TEST(GrowthCounterTest, CountsOnlyGrowthBetweenSnapshots) {
  // Link "a" loses a tunnel between the second and the third snapshot.
  GrowthCounter g({{"a", 1000}, {"b", 0}});
  struct Row {
    ByteCounts now, want;
  };
  const Row rows[] = {
      {{{"a", 1500}, {"b", 10}}, {{"a", 500}, {"b", 10}}},
      {{{"a", 2500}, {"b", 20}}, {{"a", 1500}, {"b", 20}}},
      {{{"a", 300}, {"b", 30}}, {{"a", 1500}, {"b", 30}}},  // shrank: adds nothing
      {{{"a", 800}, {"b", 30}}, {{"a", 2000}, {"b", 30}}},  // grows again from the smaller sum
      {{{"b", 40}, {"c", 5}}, {{"b", 40}, {"c", 5}}},       // "a" gone, "c" new (from 0)
      {{{"a", 100}, {"b", 40}, {"c", 5}}, {{"a", 2100}, {"b", 40}, {"c", 5}}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g.update(rows[i].now), rows[i].want);
  }
}

mux::TunnelStat stat(std::string name, std::uint64_t rx, std::uint64_t tx = 0,
                     std::chrono::nanoseconds minRtt = 0ns);

TEST(UseCounterTest, BothDirectionsOfEveryLinkThroughReplacedAndVanishedTunnels) {
  // a#0 is replaced after the second snapshot (its fresh counters start from 0); b's only
  // tunnel is gone in the last one, its bytes stay counted; c never moved anything.
  UseCounter use(tunnelBytes(
      {stat("a#0", 1000, 100), stat("a#1", 0, 0), stat("b#0", 0, 0), stat("c#0", 5, 5)}));
  use.update(tunnelBytes(
      {stat("a#0", 3000, 200), stat("a#1", 500, 0), stat("b#0", 0, 40), stat("c#0", 5, 5)}));
  use.update(tunnelBytes(
      {stat("a#0", 200, 10), stat("a#1", 900, 0), stat("b#0", 70, 40), stat("c#0", 5, 5)}));
  use.update(tunnelBytes({stat("a#0", 700, 60), stat("a#1", 900, 0), stat("c#0", 5, 5)}));
  // a's sums: rx 1000, 3500, 1100 (shrank: the step of the replacement counts nothing), 1600;
  //           tx 100, 200, 10, 60.
  EXPECT_EQ(use.perLink(), (std::map<std::string, DataUse>{{"a", {3000, 150}}, {"b", {70, 40}}}));
}

mux::TunnelStat stat(std::string name, std::uint64_t rx, std::uint64_t tx,
                     std::chrono::nanoseconds minRtt) {
  mux::TunnelStat s;
  s.Name = std::move(name);
  s.RxPayload = rx;
  s.TxPayload = tx;
  s.MinRTT = minRtt;
  return s;
}

TEST(TunnelBytesTest, SumsPerLinkByTheNameBeforeTheFirstHash) {
  auto b = tunnelBytes({stat("en0#1", 100, 1), stat("en0#2", 50, 2), stat("en5#1", 0, 0),
                        stat("plain", 7, 8), stat("x#1#2", 1, 1)});
  EXPECT_EQ(b.rx, (ByteCounts{{"en0", 150}, {"en5", 0}, {"plain", 7}, {"x", 1}}));
  EXPECT_EQ(b.tx, (ByteCounts{{"en0", 3}, {"en5", 0}, {"plain", 8}, {"x", 1}}));
}

TEST(LabelOfTest, LabelFromTheListElseTheName) {
  std::vector<LinkInfo> list{{"en0", "WLAN", "10.0.0.2", 4, false}};
  EXPECT_EQ(labelOf(list, "en0"), "WLAN");
  EXPECT_EQ(labelOf(list, "en5"), "en5");
}

// Runs parallelHTTP on a manual clock with workers that only hand out their byte callbacks;
// the test moves the bytes itself while the loop sleeps.
TEST(ParallelHttpTest, ProgressSeriesAndRatesSinceTheMark) {
  ManualClock clock;
  CapturedEvents events;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<size_t, ByteFn>> adds;  // guarded by mu
  int ended = 0;                                // guarded by mu
  Worker worker = [&](size_t entry, const Event& stop, const ByteFn& add) {
    {
      std::lock_guard lock(mu);
      adds.emplace_back(entry, add);
    }
    changed.notify_all();
    stop.wait();
    std::lock_guard lock(mu);
    ++ended;
    changed.notify_all();
  };
  std::vector<double> rates;
  std::atomic<bool> returned{false};
  std::thread run([&] {
    rates = parallelHTTP("down", 2, worker, {.timing = {}, .clock = &clock}, events.writer());
    returned = true;
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return adds.size() == 6; }))
        << adds.size() << " workers";  // three per entry
  }
  for (int k = 1; k <= 40; ++k) {
    EXPECT_TRUE(clock.waitForSleepCalls(k));
    std::lock_guard lock(mu);
    // Per step and worker: entry 0 moves 100,000 bytes after the first 2 s (9.6 Mbit/s for
    // its three workers), entry 1 50,000 bytes throughout (4.8 Mbit/s).
    for (auto& [entry, add] : adds) {
      if (entry == 0 && k > 8) add(100'000);
      if (entry == 1) add(50'000);
    }
    clock.advance(250ms);
  }
  for (int i = 0; i < 10'000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  while (!returned) {  // only after a failure above: let the phase end
    clock.advance(250ms);
    std::this_thread::sleep_for(1ms);
  }
  run.join();
  {
    // The stop signal reaches every worker; they use this test's variables until they end.
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return ended == int(adds.size()); }));
  }

  ASSERT_EQ(rates.size(), 2u);
  EXPECT_DOUBLE_EQ(rates[0], 9.6);
  EXPECT_DOUBLE_EQ(rates[1], 4.8);
  auto series = events.phase("down");
  ASSERT_EQ(series.size(), 40u);
  for (size_t i = 0; i < series.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(series[i]["pct"].get<double>(), (i + 1) / 40.0);
  }
  EXPECT_NE(events.lines().front().find("\"pct\":0.025"), std::string::npos);
  EXPECT_NE(events.lines().back().find("\"pct\":1,"), std::string::npos);
  EXPECT_DOUBLE_EQ(series[9]["mbps"].get<double>(), 2.1e6 * 8 / 2.5 / 1e6);  // average
  EXPECT_DOUBLE_EQ(series[10]["mbps"].get<double>(), 14.4);                  // since the mark
}

// measureTunnels on a manual clock over scripted statistics; the stream function runs until
// the test ends it.
class MeasureTunnelsTest : public ::testing::Test {
 protected:
  void setStats(std::vector<mux::TunnelStat> s) {
    std::lock_guard lock(mu_);
    stats_ = std::move(s);
  }
  StatsFn statsFn() {
    return [this] {
      std::lock_guard lock(mu_);
      return stats_;
    };
  }
  std::function<void()> streamUntilEnded() {
    return [this] { streamEnd_.wait(); };
  }

  // Starts measuring "down"; steps(k) is called while the loop sleeps before sample k.
  TunnelRates measure(int samples, const std::function<void(int)>& steps) {
    TunnelRates out;
    std::thread run([&] {
      out = measureTunnels("down", streamUntilEnded(), Direction::kDown, statsFn(), timing_, clock_,
                           events_.writer(), use_);
    });
    for (int k = 1; k <= samples; ++k) {
      EXPECT_TRUE(clock_.waitForSleepCalls(k));
      steps(k);
      clock_.advance(250ms);
    }
    EXPECT_TRUE(clock_.waitForSleepCalls(samples + 1));
    streamEnd_.fire();
    run.join();
    return out;
  }

  PhaseTiming timing_{.full = 10500ms};
  UseCounter* use_ = nullptr;  // given to measureTunnels when set
  ManualClock clock_;
  CapturedEvents events_;
  Event streamEnd_;
  std::mutex mu_;
  std::vector<mux::TunnelStat> stats_;  // guarded by mu_
};

TEST_F(MeasureTunnelsTest, ReplacedTunnelNeverGivesANegativeRate) {
  // a#0 and a#1 receive 100,000 bytes per step each, b#0 50,000. At step 12 a#0 is replaced
  // by a fresh a#0 (counting from 0): link a's sum shrinks by 1.1 MB.
  setStats({stat("a#0", 0), stat("a#1", 0), stat("b#0", 0)});
  auto out = measure(20, [&](int k) {
    std::uint64_t fresh = k < 12 ? std::uint64_t(k) * 100'000 : std::uint64_t(k - 12) * 100'000;
    setStats({stat("a#0", fresh), stat("a#1", k * 100'000), stat("b#0", k * 50'000)});
  });
  // Mark at 2.25 s (step 9); 11 steps up to 5 s. Link a grew 200,000 per step except at the
  // step of the replacement, which counts nothing.
  EXPECT_DOUBLE_EQ(out.perLink.at("a"), 10 * 200'000 * 8 / 2.75 / 1e6);
  EXPECT_DOUBLE_EQ(out.perLink.at("b"), 1.6);
  EXPECT_DOUBLE_EQ(out.total, out.perLink.at("a") + out.perLink.at("b"));
  auto series = events_.phase("down");
  ASSERT_EQ(series.size(), 20u);
  for (const auto& ev : series) EXPECT_GE(ev["mbps"].get<double>(), 0) << ev.dump();
  EXPECT_DOUBLE_EQ(series.back()["pct"].get<double>(), 5 / 10.5);
}

TEST_F(MeasureTunnelsTest, StreamEndingInTheWarmUpIsMeasuredOverTheWholeTime) {
  setStats({stat("a#0", 5000), stat("b#0", 0)});  // traffic before the start does not count
  auto out = measure(3, [&](int k) {
    setStats({stat("a#0", 5000 + k * 200'000), stat("b#0", k * 50'000)});
  });
  EXPECT_DOUBLE_EQ(out.perLink.at("a"), 6.4);  // 600,000 B in 0.75 s
  EXPECT_DOUBLE_EQ(out.perLink.at("b"), 1.6);
  EXPECT_DOUBLE_EQ(out.total, 8);
}

TEST_F(MeasureTunnelsTest, UseCountsBothDirectionsUpToTheSnapshotAfterTheStreamEnded) {
  setStats({stat("a#0", 5000, 70)});  // before the start: not part of the test
  UseCounter use(tunnelBytes(statsFn()()));
  use_ = &use;
  (void)measure(4, [&](int k) {
    // The acknowledgements' direction moves too; the last bytes arrive as the stream ends.
    std::uint64_t rx = 5000 + k * 100'000 + (k == 4 ? 1234 : 0);
    setStats({stat("a#0", rx, 70 + k * 10)});
  });
  EXPECT_EQ(use.perLink(), (std::map<std::string, DataUse>{{"a", {401'234, 40}}}));
}

TEST_F(MeasureTunnelsTest, StreamThatCannotOpenEndsThePhaseAtOnce) {
  setStats({stat("a#0", 100)});
  auto out = measureTunnels(
      "down", [] {}, Direction::kDown, statsFn(), timing_, clock_, events_.writer());
  EXPECT_EQ(out.total, 0);
  EXPECT_EQ(out.perLink, (RateMap{{"a", 0}}));
  EXPECT_TRUE(events_.all().empty());
}

TEST(BondedTestTest, ClosedSessionMeasuresNothingAndDoesNotWait) {
  mux::SessionId id{};
  auto s = mux::Session::NewSession(true, id);
  s->Close();
  CapturedEvents events;
  auto start = std::chrono::steady_clock::now();
  TestResult r = bondedTest({s, nullptr}, {}, events.writer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(r.bonded);
  EXPECT_EQ(r.down, 0);
  EXPECT_EQ(r.up, 0);
  EXPECT_FALSE(r.links);
  ASSERT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(events.lines()[0], "{\"ev\":\"speed\",\"mbps\":0,\"pct\":0,\"phase\":\"ping\"}\n");
}

}  // namespace
}  // namespace lumacord::core
