// The scheduling rule on scenes built by hand: no session, no threads, no clock.
#include "mux/scheduler.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumacord::mux
