// The scheduling rule on scenes built by hand: no session, no threads, no clock.
#include "mux/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lumacord::mux {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFrame = 16400;  // a full data frame with its header

// One tunnel of a scene, named "link#n" in the tables.
struct T {
  std::string name;
  std::size_t link;
  double rate;  // its own and (for the link's first tunnel in the table) its link's
  Nanos minRTT;
  std::uint64_t inflight = 0;
  bool usable = true;
  bool live = true;
};

Scene sceneOf(const std::vector<T>& ts, std::vector<bool> standby, std::uint64_t queuedFrames,
              bool quickQueued = false) {
  Scene sc;
  sc.links.resize(standby.size());
  for (std::size_t l = 0; l < standby.size(); ++l) sc.links[l].standby = standby[l];
  for (const T& t : ts) {
    if (sc.links[t.link].rate == 0) sc.links[t.link].rate = t.rate;
    sc.tunnels.push_back(TunnelView{t.link, t.live, t.usable, t.rate, t.minRTT, t.inflight});
  }
  sc.queuedBytes = queuedFrames * kFrame;
  sc.bulkHead = queuedFrames > 0 ? kFrame : 0;
  sc.quickHead = quickQueued ? 1040 : 0;
  return sc;
}

// The names of the tunnels that take the quick frame and that may take the bulk frame.
struct Takers {
  std::string quick;
  std::vector<std::string> bulk;
};
Takers takersOf(const Scene& sc, const std::vector<T>& ts) {
  Takers out;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (sc.takesQuick(i)) out.quick += ts[i].name;
    if (sc.takeRank(i) != Take::kNo) out.bulk.push_back(ts[i].name);
  }
  return out;
}

TEST(Scheduler, AFrameGoesWhereItArrivesFirstAndASlowerLinkOnlyHelpsALongQueue) {
  struct Case {
    std::string name;
    std::uint64_t queued;  // frames of 16,400 bytes
    T fast, slow;
    bool fastAtWindow;
    Take fastTakes, slowTakes;
  };
  const std::vector<Case> cases = {
      {"one frame: the shorter round trip is best",
       1,
       {"a#0", 0, 1e6, 20ms},
       {"b#0", 1, 1e6, 80ms},
       false,
       Take::kBest,
       Take::kNo},
      {"a long queue: the slower helps",
       64,
       {"a#0", 0, 1e6, 20ms},
       {"b#0", 1, 1e6, 80ms},
       false,
       Take::kBest,
       Take::kHelps},
      {"short round trip, low rate: one frame",
       1,
       {"a#0", 0, 6.25e6, 40ms},
       {"b#0", 1, 625000, 5ms},
       false,
       Take::kBest,
       Take::kNo},
      {"short round trip, low rate: 16 frames",
       16,
       {"a#0", 0, 6.25e6, 40ms},
       {"b#0", 1, 625000, 5ms},
       false,
       Take::kBest,
       Take::kHelps},
      {"the faster at its window: the slower is best",
       1,
       {"a#0", 0, 1e6, 20ms},
       {"b#0", 1, 1e6, 80ms},
       true,
       Take::kNo,
       Take::kBest},
      {"the fastest at its window: the peer would hold too much",
       256,
       {"a#0", 0, 6.25e6, 40ms},
       {"b#0", 1, 312500, 5ms, 120000},
       true,
       Take::kNo,
       Take::kNo},
      {"... and helps when the peer would hold less",
       256,
       {"a#0", 0, 6.25e6, 40ms},
       {"b#0", 1, 625000, 5ms, 100000},
       true,
       Take::kNo,
       Take::kHelps},
      {"unmeasured beside a fast one probes more than 32 KiB",
       3,
       {"a#0", 0, 1e9, 1ms},
       {"b#0", 1, 0, 0ms},
       false,
       Take::kBest,
       Take::kHelps},
      {"unmeasured beside a fast one, one frame",
       1,
       {"a#0", 0, 1e9, 1ms},
       {"b#0", 1, 0, 0ms},
       false,
       Take::kBest,
       Take::kNo},
      {"stalled: takes nothing",
       64,
       {"a#0", 0, 1e6, 20ms, 0, false},
       {"b#0", 1, 1e6, 80ms},
       false,
       Take::kNo,
       Take::kBest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> ts = {c.fast, c.slow};
    Scene sc = sceneOf(ts, {false, false}, c.queued);
    if (c.fastAtWindow) sc.tunnels[0].inflight = sc.window(0);
    EXPECT_EQ(sc.takeRank(0), c.fastTakes);
    EXPECT_EQ(sc.takeRank(1), c.slowTakes);
  }
}

// A tunnel's window comes from the least minimum round trip of its link's live tunnels: the
// lane sees the link nearly unloaded, a bulk tunnel only ever its own queue.
TEST(Scheduler, WindowsComeFromTheLinksLeastMinimumRoundTrip) {
  struct Case {
    std::string name;
    T other;               // beside the bulk tunnel a#1 (5 MB/s, own minimum 60 ms)
    std::uint64_t window;  // of a#1
  };
  // 2 * 5e6 B/s * 20 ms + 64 KiB, and with 60 ms.
  constexpr std::uint64_t kAt20 = 265536, kAt60 = 665536;
  const std::vector<Case> cases = {
      {"a bulk tunnel whose own minimum drifted keeps the link's window",
       {"a#0", 0, 5e6, 20ms},
       kAt20},
      {"a stalled tunnel of the link still counts", {"a#0", 0, 5e6, 20ms, 0, false}, kAt20},
      {"a dead one does not", {"a#0", 0, 5e6, 20ms, 0, false, false}, kAt60},
      {"another link's minimum does not", {"b#0", 1, 5e6, 20ms}, kAt60},
      {"an unmeasured tunnel beside it changes nothing", {"a#0", 0, 5e6, 0ms}, kAt60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<T> ts = {c.other, {"a#1", 0, 5e6, 60ms}};
    Scene sc = sceneOf(ts, {false, false}, 0);
    EXPECT_EQ(sc.window(1), c.window);
  }
  // A tunnel not yet measured takes its link's minimum.
  const std::vector<T> fresh = {{"a#0", 0, 5e6, 20ms}, {"a#1", 0, 5e6, 0ms}};
  EXPECT_EQ(sceneOf(fresh, {false}, 0).window(1), kAt20);
}

// Quick frames go on the lane (a link's first usable tunnel) of the link that brings them in
// first, counting only the lane's own bytes in flight; a lane beside other live tunnels of its
// link takes no bulk frames.
TEST(Scheduler, QuickFramesTakeALaneThatKeepsClearOfBulkData) {
  struct Case {
    std::string name;
    std::uint64_t a0Inflight = 0, a1Inflight = 0;
    bool a0Usable = true, a1Usable = true;
    Takers want;
  };
  const std::vector<Case> cases = {
      {"idle: the fast link's lane, its other tunnel the bulk", 0, 0, true, true, {"a#0", {"a#1"}}},
      {"the link's other tunnel full of bulk data", 0, 500000, true, true, {"a#0", {"b#1"}}},
      {"a lane with a queue of its own: the other link's lane",
       200000,
       0,
       true,
       true,
       {"b#0", {"b#1"}}},
      {"a#1 stalled: the lane stays clear of bulk data", 0, 0, true, false, {"a#0", {"b#1"}}},
      {"a#0 stalled: a#1 is the lane now", 0, 0, false, true, {"a#1", {"b#1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<T> ts = {{"a#0", 0, 5e6, 20ms, c.a0Inflight, c.a0Usable},
                               {"a#1", 0, 5e6, 20ms, c.a1Inflight, c.a1Usable},
                               {"b#0", 1, 2.5e6, 50ms},
                               {"b#1", 1, 2.5e6, 50ms}};
    Takers got = takersOf(sceneOf(ts, {false, false}, 1, true), ts);
    EXPECT_EQ(got.quick, c.want.quick);
    EXPECT_EQ(got.bulk, c.want.bulk);
  }
}

// A standby link (s, the fastest here, so that without standby it would take everything)
// carries no data while a link that is not on standby can take it, everything when none can,
// and nothing again once one can.
TEST(Scheduler, AStandbyLinkCarriesOnlyWhenNoOtherLinkCan) {
  struct Case {
    std::string name;
    bool aUsable, aLive = true;
    bool bUsable = true;
    bool aStandby = false;
    Takers want;
  };
  const std::vector<Case> cases = {
      {"normal links usable: s takes nothing", true, true, true, false, {"a#0", {"a#0", "b#0"}}},
      {"a stalled: b takes it all", false, true, true, false, {"b#0", {"b#0"}}},
      {"a and b stalled or silent: s carries everything",
       false,
       true,
       false,
       false,
       {"s#0", {"s#0"}}},
      {"a dead, b stalled: s carries everything", false, false, false, false, {"s#0", {"s#0"}}},
      {"a usable again: it takes everything back", true, true, false, false, {"a#0", {"a#0"}}},
      {"a on standby too, b stalled: both standby links carry",
       true,
       true,
       false,
       true,
       {"s#0", {"s#0", "a#0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<T> ts = {{"s#0", 2, 12.5e6, 5ms},
                               {"a#0", 0, 5e6, 20ms, 0, c.aUsable, c.aLive},
                               {"b#0", 1, 2.5e6, 50ms, 0, c.bUsable}};
    Takers got = takersOf(sceneOf(ts, {c.aStandby, false, true}, 64, true), ts);
    EXPECT_EQ(got.quick, c.want.quick);
    EXPECT_EQ(got.bulk, c.want.bulk);
  }
}

// A normal link whose only usable tunnel is its reserved lane (its other tunnel stalled) takes
// quick frames, and leaves the bulk frames to the standby link rather than to nobody.
TEST(Scheduler, BulkFramesGoToStandbyWhenTheNormalLinkHasOnlyItsReservedLane) {
  const std::vector<T> ts = {
      {"a#0", 0, 5e6, 20ms}, {"a#1", 0, 5e6, 20ms, 0, false}, {"s#0", 1, 2.5e6, 50ms}};
  Scene sc = sceneOf(ts, {false, true}, 64, true);
  EXPECT_TRUE(sc.reservedLane(0));
  Takers got = takersOf(sc, ts);
  EXPECT_EQ(got.quick, "a#0");
  EXPECT_EQ(got.bulk, std::vector<std::string>{"s#0"});
}

// What makes a link count as stuttering, and for how long: events fed with their times.
TEST(Scheduler, ALinkStuttersForTenSecondsAfterARetransmissionASilenceOrARoundTripJump) {
  const SteadyTime t0 = SteadyTime{} + 1000s;
  struct Case {
    std::string name;
    std::function<void(StutterLog&)> feed;       // events from t0 on
    std::vector<std::pair<Nanos, bool>> lately;  // after t0: stuttered lately?
  };
  const std::vector<Case> cases = {
      {"steady: round trips near the usual, acknowledgements on time",
       [&](StutterLog& l) {
         for (int i = 0; i < 20; ++i) {
           l.rttSample(t0 + i * 1s, 20ms, 35ms);
           l.ackWait(t0 + i * 1s, 20ms, t0 + i * 1s - 100ms);  // 100 ms: below 120
         }
       },
       {{0s, false}, {5s, false}, {30s, false}}},
      {"a retransmission (a stall, a tunnel's end) or a silence",
       [&](StutterLog& l) { l.note(t0); },
       {{0s, true}, {9900ms, true}, {10s, false}, {60s, false}}},
      {"a round trip far above the smoothed one",
       [&](StutterLog& l) { l.rttSample(t0, 20ms, 220ms); },
       {{0s, true}, {9s, true}, {10s, false}}},
      {"the slack grows with a long round trip",
       [&](StutterLog& l) { l.rttSample(t0, 300ms, 590ms); },
       {{0s, false}}},
      {"... and a jump past twice it counts",
       [&](StutterLog& l) { l.rttSample(t0, 300ms, 610ms); },
       {{0s, true}}},
      {"the first sample of a tunnel is no jump",
       [&](StutterLog& l) { l.rttSample(t0, 0ms, 900ms); },
       {{0s, false}}},
      {"acknowledgements that stood still while frames were out",
       [&](StutterLog& l) { l.ackWait(t0, 20ms, t0 - 130ms); },
       {{0s, true}, {9s, true}, {11s, false}}},
      {"an unmeasured tunnel waits 400 ms: not 390",
       [&](StutterLog& l) { l.ackWait(t0, 0ms, t0 - 390ms); },
       {{0s, false}}},
      {"... but 410", [&](StutterLog& l) { l.ackWait(t0, 0ms, t0 - 410ms); }, {{0s, true}}},
      {"each new stutter starts the ten seconds again",
       [&](StutterLog& l) {
         l.note(t0);
         l.rttSample(t0 + 8s, 20ms, 500ms);
       },
       {{9s, true}, {17s, true}, {18s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StutterLog log;
    c.feed(log);
    for (const auto& [after, want] : c.lately) {
      EXPECT_EQ(log.lately(t0 + after), want) << after.count() / 1000000 << " ms after";
    }
  }
}

// A quick frame taken by a stuttering link's lane goes again on the lane of the link that
// would bring it in next, only while a usable one exists that carries quick frames.
TEST(Scheduler, AStutteringLinksQuickFramesGoAgainOnTheNextLinksLane) {
  const SteadyTime t0 = SteadyTime{} + 1000s;
  struct Case {
    std::string name;
    bool aStuttered = true;
    Nanos now = 1s;  // after a's stutter at t0
    bool bUsable = true, cUsable = true;
    bool bStandby = false, cStandby = false;
    std::uint64_t bCopiesQueued = 0;
    std::string copyOn;  // the lane that takes the copy; empty for none
  };
  const std::vector<Case> cases = {
      {"a steady: no copy", false, 1s, true, true, false, false, 0, ""},
      {"a stuttered a second ago: on b's lane, the next best", true, 1s, true, true, false, false,
       0, "b#0"},
      {"ten seconds quiet: no copy again", true, 10s, true, true, false, false, 0, ""},
      {"b's tunnels stalled: c's lane", true, 1s, false, true, false, false, 0, "c#0"},
      {"b's and c's stalled: no second link, no copy", true, 1s, false, false, false, false, 0, ""},
      {"b on standby: c's lane", true, 1s, true, true, true, false, 0, "c#0"},
      {"b and c on standby: no copy", true, 1s, true, true, true, true, 0, ""},
      {"copies pile up on b's lane: c's", true, 1s, true, true, false, false, kMaxQueuedCopyBytes,
       "c#0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // a (the fastest) and b with a lane and a bulk tunnel each, c with one tunnel.
    const std::vector<T> ts = {{"a#0", 0, 5e6, 20ms},
                               {"a#1", 0, 5e6, 20ms, 400000},
                               {"b#0", 1, 2.5e6, 50ms, 0, c.bUsable},
                               {"b#1", 1, 2.5e6, 50ms, 300000, c.bUsable},
                               {"c#0", 2, 1.25e6, 100ms, 0, c.cUsable}};
    Scene sc = sceneOf(ts, {false, c.bStandby, c.cStandby}, 64, true);
    if (c.aStuttered) sc.links[0].stutter.note(t0);
    sc.links[1].stutter.note(t0);  // a stutter of the link that takes the copy changes nothing
    sc.tunnels[2].copiesQueued = c.bCopiesQueued;
    sc.now = t0 + c.now;
    ASSERT_TRUE(sc.takesQuick(0));
    const std::size_t lane = sc.copyLane(0, 1040);
    EXPECT_EQ(lane == ts.size() ? "" : ts[lane].name, c.copyOn);
  }
  // b's lane takes the quick frames of a stuttering b, and the copy goes to a's lane.
  const std::vector<T> two = {{"a#0", 0, 5e6, 20ms, 200000}, {"b#0", 1, 2.5e6, 50ms}};
  Scene sc = sceneOf(two, {false, false}, 0, true);
  sc.links[1].stutter.note(t0);
  sc.now = t0;
  ASSERT_TRUE(sc.takesQuick(1));
  EXPECT_EQ(sc.copyLane(1, 1040), 0u);
  // One link alone: nowhere to copy to.
  const std::vector<T> one = {{"a#0", 0, 5e6, 20ms}, {"a#1", 0, 5e6, 20ms}};
  Scene alone = sceneOf(one, {false}, 0, true);
  alone.links[0].stutter.note(t0);
  alone.now = t0;
  EXPECT_EQ(alone.copyLane(0, 1040), one.size());
}

// Only a stream's first 64 KiB are quick, and so only they may go twice.
TEST(Scheduler, OnlyAStreamsFirst64KiBAreQuick) {
  for (const auto& [sentBefore, quick] : std::vector<std::pair<std::uint64_t, bool>>{
           {0, true}, {16384, true}, {65535, true}, {65536, false}, {1 << 20, false}}) {
    EXPECT_EQ(isQuickFrame(sentBefore), quick) << sentBefore;
  }
}

}  // namespace
}  // namespace lumacord::mux
