// The scheduling rule on scenes built by hand, and the ledger of one tunnel on times given by
// hand: no session, no threads, no clock.
#include "mux/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

Frame ledgerFrame(std::uint32_t stream, std::uint32_t seq, std::size_t payload) {
  return Frame{frameSeq, kindData, stream, seq, Payload::copyOf(Bytes(payload, 'd'))};
}

// A scene of one tunnel per link, each on its own link, the writer state given per tunnel.
struct W {
  std::string name;
  double rate;
  Nanos minRTT;
  bool waiting = true;
  bool woken = false;
  bool usable = true;
};
Scene writersScene(const std::vector<W>& ws, bool quickQueued, std::uint64_t bulkFrames) {
  Scene sc;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    sc.links.push_back(LinkView{ws[i].rate, false});
    TunnelView v{i, true, ws[i].usable, ws[i].rate, ws[i].minRTT, 0};
    v.waiting = ws[i].waiting;
    v.woken = ws[i].woken;
    sc.tunnels.push_back(v);
  }
  sc.queuedBytes = bulkFrames * 16400;
  sc.bulkHead = bulkFrames > 0 ? 16400 : 0;
  sc.quickHead = quickQueued ? 1040 : 0;
  return sc;
}

TEST(Scheduler, WhichWritersAFrameWakes) {
  struct Case {
    std::string name;
    std::vector<W> writers;
    bool quick;
    std::uint64_t bulkFrames;
    std::string quickWakes, bulkWakes;  // names; empty: none
  };
  // fast: 40 Mbit/s at 20 ms; slow: 10 Mbit/s at 100 ms.
  const W fast{"fast", 5e6, 20ms}, slow{"slow", 1.25e6, 100ms};
  auto with = [](W w, bool waiting, bool woken, bool usable = true) {
    w.waiting = waiting;
    w.woken = woken;
    w.usable = usable;
    return w;
  };
  std::vector<Case> cases = {
      {"a bulk frame wakes the link that delivers it first", {fast, slow}, false, 1, "", "fast"},
      {"a quick frame wakes the fastest lane", {slow, fast}, true, 0, "fast", ""},
      {"a quick and a bulk frame: the lane for the quick one, another writer for the bulk one",
       {fast, slow},
       true,
       40,
       "fast",
       "slow"},
      {"the fastest writer was woken already: the next frame goes to a helper",
       {with(fast, true, true), slow},
       false,
       40,
       "",
       "slow"},
      {"the fastest writer is busy (not waiting): a short queue wakes nobody",
       {with(fast, false, false), slow},
       false,
       1,
       "",
       ""},
      {"a stalled tunnel is not woken",
       {with(fast, true, false, false), slow},
       false,
       1,
       "",
       "slow"},
      {"nothing queued: nobody", {fast, slow}, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene sc = writersScene(c.writers, c.quick, c.bulkFrames);
    const Scene::Wake w = sc.seqTakers(c.quick, c.bulkFrames > 0);
    auto name = [&](std::size_t i) { return i == c.writers.size() ? "" : c.writers[i].name; };
    EXPECT_EQ(name(w.quick), c.quickWakes);
    EXPECT_EQ(name(w.bulk), c.bulkWakes);
  }
}

TEST(Scheduler, WhichTunnelsCarryTheSessionsControlFrames) {
  // Ported from the tunnel tests: both tunnels have a 50 ms round trip, a pong is overdue
  // after 400 ms, and the tunnel that heard last sets the slack of 200 ms.
  struct Case {
    std::string name;
    bool aOnTime, bOnTime;
    Nanos aQuiet, bQuiet;  // time since a frame last arrived
    bool aSilent;
    bool aTakes, bTakes;
    std::string woken;  // the waiting writer woken for them (both wait)
  };
  std::vector<Case> cases = {
      {"both on time", true, true, 0ms, 0ms, false, true, true, "a"},
      {"a's pong overdue: only b", false, true, 0ms, 0ms, false, false, true, "b"},
      {"every pong overdue: any that hears", false, false, 0ms, 0ms, false, true, true, "a"},
      {"a heard 200 ms before b: still", true, true, 300ms, 100ms, false, true, true, "a"},
      {"a heard 201 ms before b: only b", true, true, 301ms, 100ms, false, false, true, "b"},
      {"a silent: only b, even when b is overdue", true, false, 0ms, 0ms, true, false, true, "b"},
  };
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene sc;
    sc.now = now;
    sc.links = {LinkView{}, LinkView{}};
    for (std::size_t i = 0; i < 2; ++i) {
      TunnelView v{i, true, !(i == 0 && c.aSilent), 0, 50ms, 0};
      v.silent = i == 0 && c.aSilent;
      v.pongOnTime = i == 0 ? c.aOnTime : c.bOnTime;
      v.lastHeard = now - (i == 0 ? c.aQuiet : c.bQuiet);
      v.waiting = true;
      sc.tunnels.push_back(v);
    }
    EXPECT_EQ(sc.takesSessionCtrl(0), c.aTakes);
    EXPECT_EQ(sc.takesSessionCtrl(1), c.bTakes);
    EXPECT_EQ(sc.ctrlCarrier(), c.woken == "a" ? 0u : 1u);
    sc.tunnels[0].waiting = sc.tunnels[1].waiting = false;
    EXPECT_EQ(sc.ctrlCarrier(), 2u);  // none waits: nobody is woken
    sc.tunnels[0].live = false;
    EXPECT_FALSE(sc.takesSessionCtrl(0));  // a dead tunnel never
  }
}

TEST(Scheduler, OtherUsableTunnelsAndIdleLinks) {
  Scene sc;
  sc.links = {LinkView{}, LinkView{}};
  sc.tunnels = {TunnelView{0, true, true, 0, 0ms, 0}, TunnelView{0, true, true, 0, 0ms, 100},
                TunnelView{1, true, false, 0, 0ms, 0}};
  EXPECT_TRUE(sc.otherUsable(0));
  EXPECT_TRUE(sc.otherUsable(1));
  sc.tunnels[1].usable = false;
  EXPECT_FALSE(sc.otherUsable(0));  // the last usable one
  EXPECT_TRUE(sc.otherUsable(3));   // a tunnel the session no longer holds: any counts
  EXPECT_FALSE(sc.linkIdle(0));     // its link's other tunnel has bytes in flight
  EXPECT_TRUE(sc.linkIdle(2));
  // A link is suspect for a tunnel when another of its tunnels is live but stalled or silent.
  EXPECT_TRUE(sc.linkSuspect(0));
  EXPECT_FALSE(sc.linkSuspect(1));  // its own fault does not count
  EXPECT_FALSE(sc.linkSuspect(2));  // alone on its link
  sc.tunnels[1].live = false;
  EXPECT_FALSE(sc.linkSuspect(0));  // a tunnel that ended is gone, not a sign
}

TEST(Scheduler, WhatABatchTakesNext) {
  struct Case {
    std::string name;
    BatchView b;
    Next next;
  };
  auto b = [](std::size_t frames, std::uint64_t bytes, bool endsQuick, bool own, bool sess,
              bool copy, bool quick, bool bulk) {
    return BatchView{frames, bytes, endsQuick, own, sess, copy, quick, bulk};
  };
  std::vector<Case> cases = {
      {"the tunnel's own control frames first", b(0, 0, false, true, true, true, true, true),
       Next::kOwnCtrl},
      {"then the session's", b(0, 0, false, false, true, true, true, true), Next::kSessionCtrl},
      {"then a copy of another lane's quick frame", b(0, 0, false, false, false, true, true, true),
       Next::kCopy},
      {"then a quick frame", b(0, 0, false, false, false, false, true, true), Next::kQuick},
      {"then a bulk frame", b(0, 0, false, false, false, false, false, true), Next::kBulk},
      {"nothing it may take", b(0, 0, false, false, false, false, false, false), Next::kEnd},
      {"a quick frame (or a copy) ends its batch", b(1, 1040, true, true, true, true, true, true),
       Next::kEnd},
      {"64 frames", b(kBatchFrames, 640, false, true, false, false, false, true), Next::kEnd},
      {"63 frames", b(kBatchFrames - 1, 630, false, true, false, false, false, true),
       Next::kOwnCtrl},
      {"64 KiB reached", b(4, kBatchBytes, false, false, false, true, false, true), Next::kEnd},
      {"one byte below 64 KiB", b(4, kBatchBytes - 1, false, false, false, false, false, true),
       Next::kBulk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextInBatch(c.b), c.next);
  }
}

// The ledger of one tunnel, on times given by hand.
constexpr SteadyTime kT0 = SteadyTime{} + 1h;

TEST(Scheduler, LedgerAcknowledgements) {
  // Ported from the tunnel tests: three frames of 1,000 bytes taken, then acknowledgements.
  TunnelLedger l;
  LinkShare link;
  l.h.rsAt = link.h.rsAt = kT0;
  for (std::uint32_t q = 0; q < 3; ++q) l.took(ledgerFrame(1, q, 984), kT0);
  EXPECT_EQ(l.sent, 3000u);
  EXPECT_EQ(l.unackedCost, 3 * frameCostBytes(ledgerFrame(1, 0, 984)));
  struct Step {
    std::string name;
    std::uint64_t ack;
    bool advances;
    std::uint64_t acked;
    std::size_t unacked;
  };
  std::vector<Step> steps = {
      {"nothing acknowledged: not an advance", 0, false, 0, 3},
      {"beyond sent: ignored", 3001, false, 0, 3},
      {"first frame", 1000, true, 1000, 2},
      {"the same again", 1000, false, 1000, 2},
      {"backwards", 500, false, 1000, 2},
      {"exactly sent: all", 3000, true, 3000, 0},
  };
  SteadyTime now = kT0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    now += 10ms;
    EXPECT_EQ(l.ack(st.ack, now, false, link), st.advances);
    EXPECT_EQ(l.acked, st.acked);
    EXPECT_EQ(l.unacked.size(), st.unacked);
    EXPECT_EQ(link.acked, st.acked);  // the link counts every tunnel's advances
  }
  EXPECT_EQ(l.lastAckAt, now);
  EXPECT_EQ(l.unackedCost, 0u);

  // An advancing acknowledgement clears a stall and a silence; one that does not leaves them.
  l.took(ledgerFrame(1, 3, 984), now);
  l.stalled = l.silent = true;
  EXPECT_FALSE(l.ack(3000, now, false, link));
  EXPECT_TRUE(l.stalled && l.silent);
  EXPECT_TRUE(l.ack(4000, now, false, link));
  EXPECT_FALSE(l.stalled || l.silent);
}

// A copy of another lane's quick frame: sent and acknowledged like any frame, but in no send
// budget (unackedCost), never handed back for retransmission, and gone with a stall or an end
// while it still waits.
TEST(Scheduler, LedgerCopiesAreAcknowledgedButNeverSentAgain) {
  TunnelLedger l;
  LinkShare link;
  l.h.rsAt = link.h.rsAt = kT0;
  const Frame original = ledgerFrame(1, 0, 984), copy = ledgerFrame(2, 0, 984);
  l.queueCopy(copy);
  l.queueCopy(ledgerFrame(2, 1, 984));
  EXPECT_EQ(l.copyBytes, 2000u);
  EXPECT_EQ(l.sent, 0u);  // waiting is not sent
  l.took(original, kT0);
  const Frame sentCopy = l.takeCopy(kT0);
  EXPECT_EQ(sentCopy.Stream, 2u);
  EXPECT_EQ(sentCopy.A, 0u);
  EXPECT_EQ(l.copyBytes, 1000u);
  EXPECT_EQ(l.sent, 2000u);
  EXPECT_EQ(l.txPayload, 1968u);
  EXPECT_EQ(l.dupTxPayload, 984u);
  EXPECT_EQ(l.unackedCost, frameCostBytes(original));  // the copy costs nothing

  // Acknowledging both frees only the original's cost.
  EXPECT_TRUE(l.ack(2000, kT0 + 10ms, false, link));
  EXPECT_TRUE(l.unacked.empty());
  EXPECT_EQ(l.unackedCost, 0u);

  // A copy then an original out, a copy waiting: a stall hands back the original alone.
  l.queueCopy(ledgerFrame(2, 2, 984));
  (void)l.takeCopy(kT0 + 20ms);
  l.took(ledgerFrame(1, 1, 984), kT0 + 20ms);
  const std::vector<Frame> back = l.declareStall();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Stream, 1u);
  EXPECT_EQ(back[0].A, 1u);
  EXPECT_TRUE(l.copies.empty());
  EXPECT_EQ(l.copyBytes, 0u);
  EXPECT_EQ(l.unackedCost, 0u);
}

TEST(Scheduler, LedgerAcknowledgesEvery32KiBAndWhenTheReaderRunsDry) {
  // Ported from the tunnel tests: frames of 10,016 bytes.
  TunnelLedger l;
  struct Step {
    bool frame;  // one arrives before the check
    bool readerDry;
    std::optional<std::uint64_t> ack;
  };
  std::vector<Step> steps = {
      {true, false, std::nullopt}, {true, false, std::nullopt},
      {true, false, std::nullopt}, {true, false, 40064},  // 40,064 >= 32,768
      {true, true, 50080},                                // the reader ran dry
      {false, true, std::nullopt},                        // nothing new to acknowledge
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].frame) l.received(ledgerFrame(99, static_cast<std::uint32_t>(i), 10000));
    EXPECT_EQ(l.ackDue(steps[i].readerDry), steps[i].ack);
  }
  EXPECT_EQ(l.recvd, 50080u);
  EXPECT_EQ(l.rxPayload, 50000u);
}

TEST(Scheduler, LedgerStallRule) {
  // 50 ms round trip, 1 MB/s, 200,000 bytes in flight: 400 ms + 200 ms. The clock starts at
  // the later of the last acknowledgement and the oldest frame's sending.
  // On a suspect link (another tunnel of it stalled or silent) the bytes in flight are not
  // waited for: 400 ms.
  struct Case {
    std::string name;
    Nanos ackedAfter;  // an acknowledgement this long after the frames left; 0: none
    Nanos waited;      // since the frames left
    bool due;
    bool suspect = false;
  };
  std::vector<Case> cases = {
      {"599 ms: not yet", 0ms, 599ms, false},
      {"600 ms: stalled", 0ms, 600ms, true},
      {"an acknowledgement at 50 ms: 649 ms is not yet", 50ms, 649ms, false},
      {"an acknowledgement at 50 ms: 650 ms is", 50ms, 650ms, true},
      {"suspect link: 399 ms is not yet", 0ms, 399ms, false, true},
      {"suspect link: 400 ms is", 0ms, 400ms, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelLedger l;
    LinkShare link;
    l.h.rsAt = link.h.rsAt = kT0;
    l.took(ledgerFrame(1, 0, 199984), kT0);
    l.took(ledgerFrame(1, 1, 984), kT0);
    l.h.srtt = l.h.minRTT = 50ms;
    l.h.rate = 1e6;
    if (c.ackedAfter > 0ms) ASSERT_TRUE(l.ack(1000, kT0 + c.ackedAfter, false, link));
    // The rate stays 1 MB/s (a sample needs 100 ms) and the bytes in flight 200,000.
    l.h.rate = 1e6;
    l.sent = l.acked + 200000;
    EXPECT_EQ(l.stallDue(kT0 + c.waited, c.suspect), c.due);
    if (!c.due) continue;
    const std::size_t out = l.unacked.size();
    const std::vector<Frame> back = l.declareStall();
    EXPECT_EQ(back.size(), out);  // handed back in sending order
    EXPECT_TRUE(l.unacked.empty());
    EXPECT_EQ(l.unackedCost, 0u);
    EXPECT_DOUBLE_EQ(l.h.rate, 5e5);
    EXPECT_EQ(l.inflight(), 200000u);  // still counted in flight here
    EXPECT_EQ(l.stalls, 1);
    EXPECT_FALSE(l.usable());
    EXPECT_FALSE(l.stallDue(kT0 + 60s));  // a stalled tunnel is not declared again
  }
}

TEST(Scheduler, LedgerSilenceAndPongs) {
  // 50 ms round trip: a pong is overdue, and quiet counts as silence, after 400 ms.
  struct Case {
    std::string name;
    Nanos quiet, pingAge;
    bool overdue, silent;
  };
  std::vector<Case> cases = {
      {"quiet and pong overdue: silent", 401ms, 401ms, true, true},
      {"pong overdue, but frames arrive: not silent", 100ms, 401ms, true, false},
      {"quiet, pong not yet overdue", 401ms, 400ms, false, false},
      {"no ping out: never", 10s, 0ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelLedger l;
    l.h.srtt = 50ms;
    const SteadyTime now = kT0 + 10s;
    if (c.pingAge > 0ms) l.pinged(now - c.pingAge);
    l.lastHeard = now - c.quiet;
    EXPECT_EQ(l.pongOverdue(now), c.overdue);
    EXPECT_EQ(l.silenceDue(now), c.silent);
  }

  // Pongs: the oldest unanswered ping moves to the newest, a stamp from the future answers
  // nothing, and an answer ends a silence.
  TunnelLedger l;
  const SteadyTime epoch = kT0;
  l.pinged(kT0 + 1s);
  l.pinged(kT0 + 2s);
  l.silent = true;
  TunnelLedger::Pong p = l.pong(kT0 + 3s, epoch, std::uint64_t(Nanos(10s).count()));
  EXPECT_FALSE(p.answered);
  EXPECT_TRUE(l.silent);
  EXPECT_EQ(l.lastPong, kT0 + 3s);
  p = l.pong(kT0 + 3s, epoch, std::uint64_t(Nanos(1s).count()));
  EXPECT_TRUE(p.answered);
  EXPECT_FALSE(l.silent);
  EXPECT_EQ(l.pingOut, kT0 + 2s);  // the newest ping stands for those between
  p = l.pong(kT0 + 3s, epoch, std::uint64_t(Nanos(2s).count()));
  EXPECT_TRUE(p.answered);
  EXPECT_EQ(l.pingOut, SteadyTime{});  // none out
}

// A ping that waited out a stall or a silence says how long the fault lasted, not what the
// path's round trip is: its pong answers it, but gives no round trip (else srtt, and the
// stall rule with it, stays lifted after each fault).
TEST(Scheduler, PongsOfPingsThatWaitedOutAFaultGiveNoRoundTrip) {
  struct Case {
    std::string name;
    bool stalled, silent;  // at the ping
    Nanos endedAfter;      // the fault ends this long after the ping (0: it lasts)
    Nanos pingLater;       // the ping is queued this long after that
    bool sampled;
  };
  const std::vector<Case> cases = {
      {"steady", false, false, 0ms, 0ms, true},
      {"stalled", true, false, 0ms, 0ms, false},
      {"silent (the pong ends the silence)", false, true, 0ms, 0ms, false},
      {"a stall ended by an acknowledgement after the ping", true, false, 100ms, 0ms, false},
      {"a stall ended before the ping", true, false, 100ms, 150ms, true},
      {"a silence ended by an acknowledgement before the ping", false, true, 100ms, 150ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelLedger l;
    LinkShare link;
    l.h.rsAt = link.h.rsAt = kT0;
    l.took(ledgerFrame(1, 0, 984), kT0);
    l.stalled = c.stalled;
    l.silent = c.silent;
    SteadyTime pingAt = kT0 + 1s;
    if (c.endedAfter > 0ms) {
      const SteadyTime ended = pingAt + c.endedAfter;
      ASSERT_TRUE(l.ack(1000, ended, false, link));
      if (c.pingLater > 0ms) pingAt = ended + c.pingLater;
    }
    l.pinged(pingAt);
    const TunnelLedger::Pong p = l.pong(pingAt + 300ms, kT0, std::uint64_t((pingAt - kT0).count()));
    EXPECT_TRUE(p.answered);
    EXPECT_FALSE(l.silent);
    EXPECT_EQ(p.newMin, c.sampled);
    EXPECT_EQ(l.h.srtt, c.sampled ? 300ms : 0ms);
  }
}

TEST(Scheduler, LedgerConfirmsControlFrames) {
  TunnelLedger l;
  LinkShare link;
  l.h.rsAt = link.h.rsAt = kT0;
  const Frame win7{frameWindow, 0, 7, 100, {}};
  const Frame win7later{frameWindow, 0, 7, 200, {}};
  const Frame reset9{frameReset, 0, 9, 0, {}};
  l.tookCtrl(win7, kT0);
  l.tookCtrl(reset9, kT0 + 1ms);
  l.tookCtrl(win7later, kT0 + 2ms);  // the older announcement of stream 7 is needless
  ASSERT_EQ(l.ctrlOut.size(), 2u);
  EXPECT_EQ(l.ctrlOut[0].f.T, frameReset);
  EXPECT_EQ(l.ctrlOut[1].f.A, 200u);
  // A sequenced frame taken after them, acknowledged: they have arrived.
  l.took(ledgerFrame(1, 0, 984), kT0 + 3ms);
  l.tookCtrl(reset9, kT0 + 4ms);  // taken after the frame: not confirmed by its ack
  ASSERT_TRUE(l.ack(1000, kT0 + 5ms, false, link));
  ASSERT_EQ(l.ctrlOut.size(), 1u);
  EXPECT_EQ(l.ctrlOut[0].at, kT0 + 4ms);
  // Those taken before a time are handed back, oldest first.
  l.tookCtrl(win7, kT0 + 6ms);
  std::vector<Frame> back = l.takeCtrlBefore(kT0 + 5ms);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].T, frameReset);
  EXPECT_EQ(l.ctrlOut.size(), 1u);
  // A pong for a ping queued after a frame was taken confirms it.
  l.pinged(kT0 + 7ms);
  (void)l.pong(kT0 + 8ms, kT0, std::uint64_t(Nanos(7ms).count()));
  EXPECT_TRUE(l.ctrlOut.empty());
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
