// Round-trip and rate estimation and the decisions made from them, as pure functions.
#include "mux/health.h"

#include <gtest/gtest.h>

#include <string>

namespace lumacord::mux {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime(std::chrono::hours(1000));

TEST(Health, SendWindow) {
  struct Case {
    std::string name;
    bool draining;
    double rate;
    Nanos minRTT;
    std::uint64_t want;
  };
  std::vector<Case> cases = {
      {"drain phase", true, 10e6, 20ms, 16384},
      {"no rate yet", false, 0, 20ms, 524288},
      {"10 MB/s, 20 ms", false, 10e6, 20ms, 465536},
      {"10 MB/s, 5 ms counts as 15 ms", false, 10e6, 5ms, 365536},
      {"10 MB/s, unmeasured counts as 50 ms", false, 10e6, 0ms, 1065536},
      {"100 B/s: the floor", false, 100, 20ms, 131072},
      {"1 GB/s, 100 ms: the ceiling", false, 1e9, 100ms, 16777216},
      {"absurd rate", false, 1e300, 100ms, 16777216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteadyTime drainUntil = c.draining ? t0 + 1ms : SteadyTime{};
    EXPECT_EQ(sendWindow(t0, drainUntil, c.rate, c.minRTT), c.want);
  }
  // The drain phase ends at drainUntil itself.
  EXPECT_EQ(sendWindow(t0, t0, 0, 0ms), 524288u);
}

TEST(Health, StallThreshold) {
  struct Case {
    std::string name;
    Nanos srtt;
    double rate;
    std::uint64_t inflight;
    Nanos want;
  };
  std::vector<Case> cases = {
      {"300 ms raised to 400 ms, plus 200 ms to drain", 50ms, 1e6, 200000, 600ms},
      {"no rate: no drain time", 50ms, 0, 200000, 400ms},
      {"unmeasured srtt counts as 200 ms", 0ms, 0, 0, 600ms},
      {"1 s srtt", 1s, 0, 0, 2200ms},
      {"1 s srtt, 2 MB at 1 MB/s", 1s, 1e6, 2000000, 4200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stallThreshold(c.srtt, c.rate, c.inflight), c.want);
  }
  // A vanishing rate gives a huge threshold, not an overflow.
  EXPECT_GT(stallThreshold(50ms, 1e-300, 1u << 30), std::chrono::hours(24 * 365));
}

TEST(Health, DrainLength) {
  EXPECT_EQ(drainLength(50ms), 150ms);
  EXPECT_EQ(drainLength(200ms), 240ms);
  EXPECT_EQ(drainLength(1s), 600ms);
  EXPECT_EQ(drainLength(0ms), 150ms);
}

TEST(Health, ArrivalOfBytesBehindWhatIsInFlight) {
  struct Case {
    std::string name;
    PathView path;
    std::uint64_t bytes;
    Nanos at;
  };
  std::vector<Case> cases = {
      {"idle: the bytes at the rate, then half the round trip", {1e6, 40ms, 0}, 10000, 30ms},
      {"behind what is in flight", {1e6, 40ms, 90000}, 10000, 120ms},
      {"unmeasured: 20 Mbit/s and a 50 ms round trip", {0, 0ms, 0}, 25000, 35ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(std::chrono::duration<double>(arrivalOf(c.path, c.bytes)).count(),
                std::chrono::duration<double>(c.at).count(), 1e-6);
  }
}

TEST(Health, DeliveredByThePathsTogether) {
  struct Case {
    std::string name;
    std::vector<PathView> paths;
    std::uint64_t queued;
    Nanos by;
  };
  std::vector<Case> cases = {
      {"one path", {{1e6, 20ms, 0}}, 100000, 110ms},
      {"two equal paths share the bytes", {{1e6, 20ms, 0}, {1e6, 20ms, 0}}, 100000, 60ms},
      // The second path starts only at 110 ms: by then the first has delivered it all.
      {"a path whose backlog outlasts the transfer adds nothing",
       {{1e6, 20ms, 0}, {1e6, 20ms, 100000}},
       50000,
       60ms},
      // The first delivers 100,000 bytes alone by 110 ms, then both 2e6 bytes/s.
      {"a later path joins", {{1e6, 20ms, 0}, {1e6, 220ms, 0}}, 200000, 160ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(std::chrono::duration<double>(deliveredBy(c.paths, c.queued)).count(),
                std::chrono::duration<double>(c.by).count(), 1e-6);
  }
  EXPECT_EQ(deliveredBy({}, 1), Nanos::max());
}

TEST(Health, PushSampleDropsOnlyWhatIsOlderThanTheWindow) {
  std::deque<sample> s;
  pushSample(s, t0, 3s, 1);
  pushSample(s, t0 + 1s, 3s, 2);
  pushSample(s, t0 + 3s, 3s, 3);  // the first is exactly 3 s old: kept
  EXPECT_EQ(s.size(), 3u);
  pushSample(s, t0 + 3s + 1ns, 3s, 4);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.front().v, 2);
  pushSample(s, t0 + 1h, 3s, 5);  // everything old goes, the new sample stays
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.front().v, 5);
}

TEST(Health, RoundTripSampleBounds) {
  struct Case {
    Nanos age;
    bool taken;
  };
  for (Case c : {Case{Nanos(-5), false}, Case{Nanos(0), false}, Case{Nanos(1), true},
                 Case{Nanos(59'999'999'999), true}, Case{Nanos(60'000'000'000), false}}) {
    SCOPED_TRACE(c.age.count());
    Health h;
    EXPECT_EQ(h.rttSample(t0, c.age), c.taken);
    EXPECT_EQ(h.srtt, c.taken ? c.age : 0ns);
    EXPECT_EQ(h.minRTT, c.taken ? c.age : 0ns);
  }
}

TEST(Health, SmoothedRoundTrip) {
  Health h;
  h.rttSample(t0, 40ms);
  EXPECT_EQ(h.srtt, 40ms);
  h.rttSample(t0 + 1s, 80ms);
  EXPECT_EQ(h.srtt, 45ms);
  Health tiny;  // whole nanoseconds, integer division
  tiny.rttSample(t0, 1ns);
  tiny.rttSample(t0 + 1s, 2ns);
  EXPECT_EQ(tiny.srtt, 1ns);
}

// Pongs of pings that waited out a blackhole must not hold the stall rule up long after the
// link is back.
TEST(Health, LatePongsMoveTheSmoothedRoundTripLittle) {
  Health h;
  h.rttSample(t0, 25ms);
  // The link comes back: the pings of a 4 s blackhole are answered within a few ms.
  for (int i = 0; i < 5; ++i) h.rttSample(t0 + 5s + i * 1ms, 4500ms - i * 1s);
  EXPECT_EQ(h.srtt,
            (7 * Nanos(25ms) + Nanos(400ms)) / 8);  // one sample, the newest, clipped at 400 ms
  EXPECT_EQ(h.minRTT, 25ms);
  // Pongs a second apart are samples of their own, each late one clipped at its deadline.
  Health spaced;
  spaced.rttSample(t0, 25ms);
  for (int i = 0; i < 6; ++i) spaced.rttSample(t0 + (i + 1) * 1s, 7s);
  EXPECT_LT(spaced.srtt, 310ms);  // taken whole, these six would leave about 4.3 s
  for (int i = 0; i < 8; ++i) spaced.rttSample(t0 + 10s + i * 1s, 25ms);
  EXPECT_LT(spaced.srtt, 125ms);

  Health grown;  // a round trip that really grew is still followed
  grown.rttSample(t0, 25ms);
  for (int i = 0; i < 40; ++i) grown.rttSample(t0 + (i + 1) * 1s, 2s);
  EXPECT_GT(grown.srtt, 1900ms);
}

TEST(Health, MinimumRoundTripOverTwentyFiveSeconds) {
  Health h;
  h.rttSample(t0, 40ms);
  h.rttSample(t0 + 10s, 80ms);
  h.rttSample(t0 + 20s, 60ms);
  EXPECT_EQ(h.minRTT, 40ms);
  EXPECT_EQ(h.minAt, t0);
  h.rttSample(t0 + 25s, 90ms);  // the 40 ms sample is exactly 25 s old
  EXPECT_EQ(h.minRTT, 40ms);
  h.rttSample(t0 + 25s + 1ms, 95ms);  // now it is gone
  EXPECT_EQ(h.minRTT, 60ms);
  EXPECT_EQ(h.minAt, t0 + 20s);
  h.rttSample(t0 + 30s, 60ms);  // an equal one renews the minimum's age
  EXPECT_EQ(h.minAt, t0 + 30s);
  h.rttSample(t0 + 31s, 67500us);  // so does one within an eighth of it
  EXPECT_EQ(h.minAt, t0 + 31s);
  h.rttSample(t0 + 32s, 67501us);
  EXPECT_EQ(h.minAt, t0 + 31s);
}

TEST(Health, RateSamplesNeedOneHundredMilliseconds) {
  Health h;
  h.rsAt = t0;
  EXPECT_FALSE(h.rateSample(t0 + 50ms, 100000));
  EXPECT_EQ(h.rate, 0);
  EXPECT_EQ(h.rsAt, t0);  // the next sample covers the longer span
  EXPECT_TRUE(h.rateSample(t0 + 100ms, 300000));
  EXPECT_DOUBLE_EQ(h.rate, 3e6);
  EXPECT_FALSE(h.rateSample(t0 + 150ms, 400000));
  EXPECT_TRUE(h.rateSample(t0 + 250ms, 450000));  // 150,000 bytes over 150 ms
  EXPECT_DOUBLE_EQ(h.rateS.back().v, 1e6);
  EXPECT_DOUBLE_EQ(h.rate, 3e6);  // the largest of the last 3 s
}

TEST(Health, AnAppLimitedSampleOnlyRaisesTheRate) {
  Health h;
  h.rsAt = t0;
  ASSERT_TRUE(h.rateSample(t0 + 100ms, 300000));  // 3e6
  // Given little to send, the tunnel acknowledges little: that says nothing of the path.
  EXPECT_FALSE(h.rateSample(t0 + 200ms, 310000, true));
  EXPECT_DOUBLE_EQ(h.rate, 3e6);
  EXPECT_EQ(h.rsAt, t0 + 200ms);  // the span is used up all the same
  // More than the estimate, limited or not, is what the path can carry at least.
  EXPECT_TRUE(h.rateSample(t0 + 300ms, 810000, true));
  EXPECT_DOUBLE_EQ(h.rate, 5e6);
}

TEST(Health, RateIsTheLargestSampleOfThreeSeconds) {
  Health h;
  h.rsAt = t0;
  std::uint64_t acked = 0;
  auto sample = [&](Nanos at, double bytesPerSecond) {
    Nanos span = at - (h.rsAt - t0);
    acked +=
        static_cast<std::uint64_t>(bytesPerSecond * std::chrono::duration<double>(span).count());
    ASSERT_TRUE(h.rateSample(t0 + at, acked));
  };
  sample(1s, 10e6);
  sample(2s, 1e6);
  sample(3s, 1e6);
  sample(4s, 1e6);  // the large sample is exactly 3 s old
  EXPECT_DOUBLE_EQ(h.rate, 10e6);
  sample(4100ms, 1e6);
  EXPECT_DOUBLE_EQ(h.rate, 1e6);
}

}  // namespace
}  // namespace lumacord::mux
