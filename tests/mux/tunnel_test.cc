// Tunnels on a manual clock: scheduling, batches, acknowledgement, retransmission, the stall
// rule, the pinger, the drainer and statistics. "Bare" tunnels (no tasks) are driven by hand;
// live ones talk to a FramePeer over an in-memory pair.
#include "mux/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "echo.h"
#include "frame_peer.h"
#include "mux/session.h"
#include "net/mem_pipe.h"
#include "session_peer.h"
#include "test_conns.h"

namespace lumacord::mux {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FramePeer;

SessionId sid() {
  SessionId id;
  id.fill(3);
  return id;
}

Frame dataFrame(std::uint32_t stream, std::uint32_t seq, std::size_t payload) {
  return Frame{frameSeq, kindData, stream, seq, Payload::copyOf(Bytes(payload, 'd'))};
}
Frame control(std::uint8_t type, std::uint64_t a = 0) { return Frame{type, 0, 0, a, {}}; }
int countType(const std::vector<Frame>& frames, std::uint8_t type) {
  return static_cast<int>(
      std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.T == type; }));
}

struct TunnelFixture {
  explicit TunnelFixture(SessionOptions opts = {}, bool client = true) {
    opts.clock = clock;
    s = Session::NewSession(client, sid(), std::move(opts));
    peer = std::make_unique<SessionTestPeer>(*s);
  }
  ~TunnelFixture() {
    peer.reset();
    closeAndWait(s);
  }
  // A tunnel with its tasks, talking to the returned far end.
  std::pair<std::shared_ptr<Tunnel>, std::unique_ptr<FramePeer>> live(const std::string& name) {
    auto [near, far] = net::memPipe(1 << 20);
    auto t = s->AddTunnel(std::move(near), name);
    return {t, std::make_unique<FramePeer>(std::move(far))};
  }
  void tick(Tunnel& t, int n = 1) {
    for (int i = 0; i < n; ++i) {
      auto ticks = peer->pingerTicks(t);
      clock->advance(kPingerTick);
      ASSERT_TRUE(peer->waitPingerTick(t, ticks));
    }
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Session> s;
  std::unique_ptr<SessionTestPeer> peer;
};

TEST(Tunnel, AFrameGoesWhereItArrivesFirstAndASlowerTunnelOnlyHelpsALongQueue) {
  struct Path {
    Nanos rtt;
    double rate;  // bytes per second, 0 unmeasured
    bool room = true;
    std::uint64_t inflight = 0;  // when it has room
  };
  struct Case {
    std::string name;
    std::uint64_t queued;  // in frames of 16,400 bytes
    Path fast, slow;
    bool fastTakes, slowTakes;
  };
  std::vector<Case> cases = {
      {"one frame: only the tunnel with the shorter round trip",
       1,
       {20ms, 1e6},
       {80ms, 1e6},
       true,
       false},
      {"a long queue: both", 64, {20ms, 1e6}, {80ms, 1e6}, true, true},
      // 5 Mbit/s at 5 ms beside 50 Mbit/s at 40 ms: the slow link's round trip is shorter,
      // yet one frame arrives sooner over the fast one (22.6 ms against 28.7 ms); 16 frames
      // take the fast one 62 ms, so the slow one's frame arrives before they are through.
      {"short round trip, low rate: one frame", 1, {40ms, 6.25e6}, {5ms, 625000}, true, false},
      {"short round trip, low rate: 16 frames", 16, {40ms, 6.25e6}, {5ms, 625000}, true, true},
      {"the faster one has no room: the slower takes",
       1,
       {20ms, 1e6, false},
       {80ms, 1e6},
       false,
       true},
      {"unmeasured is tried beside a slow measured one", 1, {0ms, 0}, {80ms, 1e6}, true, false},
      // The fast link at its window (565,536 bytes: its next frame in at 113 ms) and a 4 MiB
      // queue. A 2.5 Mbit/s link's frame behind 120,000 bytes arrives at 439 ms, and the
      // fast one delivers 2 MB meanwhile, which the peer would hold for it.
      {"the fastest at its window: a slower one waits when the peer would hold too much",
       256,
       {40ms, 6.25e6, false},
       {5ms, 312500, true, 120000},
       false,
       false},
      // At 5 Mbit/s behind 100,000 bytes it arrives at 189 ms: 0.5 MB held.
      {"... and helps when the peer would hold less",
       256,
       {40ms, 6.25e6, false},
       {5ms, 625000, true, 100000},
       false,
       true},
      // Assumed at 20 Mbit/s, a fast link would never be measured beside a measured one.
      {"unmeasured beside a fast one helps with more than 32 KiB",
       3,
       {1ms, 1e9},
       {0ms, 0},
       true,
       true},
      {"unmeasured beside a fast one, one frame", 1, {1ms, 1e9}, {0ms, 0}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    auto fast = fx.peer->addBareTunnel("a#0");
    auto slow = fx.peer->addBareTunnel("b#0");
    fx.peer->setHealth(*fast, c.fast.rtt, c.fast.rtt, c.fast.rate);
    fx.peer->setHealth(*slow, c.slow.rtt, c.slow.rtt, c.slow.rate);
    if (!c.fast.room) fx.peer->setSentAcked(*fast, fx.peer->view(*fast).window, 0);
    fx.peer->setSentAcked(*slow, c.slow.inflight, 0);
    for (std::uint32_t q = 0; q < c.queued; ++q) {
      fx.peer->pushRetx(dataFrame(1, q, 16400 - kFrameHeaderBytes));
    }
    EXPECT_EQ(fx.peer->view(*fast).mayTake, c.fastTakes);
    EXPECT_EQ(fx.peer->view(*slow).mayTake, c.slowTakes);
  }
}

TEST(Tunnel, TheTunnelsOfOneLinkShareItsRateAndItsQueue) {
  TunnelFixture fx;
  auto f0 = fx.peer->addBareTunnel("f#0");
  auto f1 = fx.peer->addBareTunnel("f#1");
  auto other = fx.peer->addBareTunnel("s#0");
  {
    SCOPED_TRACE("the link's rate is measured over both of its tunnels");
    fx.peer->setSentAcked(*f0, 100000, 0);
    fx.peer->setSentAcked(*f1, 100000, 0);
    fx.clock->advance(500ms);
    fx.peer->arrive(*f0, control(frameAck, 50000));  // the tunnel's sample: 1e5
    fx.peer->arrive(*f1, control(frameAck, 50000));
    fx.clock->advance(500ms);
    fx.peer->arrive(*f0, control(frameAck, 100000));  // the link's: 150,000 bytes over 1 s
    EXPECT_DOUBLE_EQ(fx.peer->view(*f0).h.rate, 1e5);
    EXPECT_DOUBLE_EQ(fx.peer->linkRate(*f0), 1.5e5);
    EXPECT_DOUBLE_EQ(fx.peer->linkRate(*f1), 1.5e5);
    EXPECT_DOUBLE_EQ(fx.peer->linkRate(*other), 0);
  }
  {
    SCOPED_TRACE("a frame queues behind what the link's other tunnel has in flight");
    for (auto* t : {f0.get(), f1.get()}) fx.peer->setHealth(*t, 20ms, 20ms, 1e6);
    fx.peer->setHealth(*other, 80ms, 80ms, 1e6);
    fx.peer->setSentAcked(*f0, 200000, 100000);
    fx.peer->setSentAcked(*f1, 100000, 100000);
    fx.peer->pushRetx(dataFrame(1, 0, 16400 - kFrameHeaderBytes));
    // Alone f#1 would bring the frame in after 26.4 ms; behind f#0's 100,000 bytes on their
    // link after 126.4 ms, later than the other link's 56.4 ms.
    EXPECT_FALSE(fx.peer->view(*f1).mayTake);
    EXPECT_TRUE(fx.peer->view(*other).mayTake);
  }
}

// Quick frames (a stream's first bytes) go on the lane (a link's first usable tunnel) of the
// link that brings them in first, counting only the lane's own bytes in flight; a lane beside
// other usable tunnels of its link takes no bulk frames.
TEST(Tunnel, QuickFramesTakeALaneThatKeepsClearOfBulkData) {
  struct Case {
    std::string name;
    std::uint64_t a0Inflight = 0, a1Inflight = 0;
    bool a0Stalled = false, a1Stalled = false;
    std::string quickTaker;               // the one tunnel that takes the quick frame
    std::vector<std::string> bulkTakers;  // the tunnels that may take the bulk frame
  };
  std::vector<Case> cases = {
      {"idle: the fast link's lane, its other tunnel the bulk", 0, 0, false, false, "a#0", {"a#1"}},
      // Over the link as one queue a frame would wait 100 ms behind a#1's 500,000 bytes.
      {"the link's other tunnel full of bulk data", 0, 500000, false, false, "a#0", {"b#1"}},
      // 200,000 bytes ahead on the lane itself: in after 50 ms, against 25.4 ms over b.
      // Bulk data goes over b too: over a it would be in after 53 ms, over b after 31.6 ms.
      {"a lane with a queue of its own: the other link's lane",
       200000,
       0,
       false,
       false,
       "b#0",
       {"b#1"}},
      // A stalled tunnel makes its link suspect: its lane taking the bulk data would only
      // stall in turn.
      {"a#1 stalled: the lane stays clear of bulk data", 0, 0, false, true, "a#0", {"b#1"}},
      {"a#0 stalled: a#1 is the lane now", 0, 0, true, false, "a#1", {"b#1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    std::map<std::string, std::shared_ptr<Tunnel>> t;
    for (const auto* name : {"a#0", "a#1", "b#0", "b#1"}) t[name] = fx.peer->addBareTunnel(name);
    for (const auto* name : {"a#0", "a#1"}) fx.peer->setHealth(*t[name], 20ms, 20ms, 5e6);
    for (const auto* name : {"b#0", "b#1"}) fx.peer->setHealth(*t[name], 50ms, 50ms, 2.5e6);
    fx.peer->setSentAcked(*t["a#0"], c.a0Inflight, 0);
    fx.peer->setSentAcked(*t["a#1"], c.a1Inflight, 0);
    fx.peer->setStalled(*t["a#0"], c.a0Stalled);
    fx.peer->setStalled(*t["a#1"], c.a1Stalled);
    fx.peer->pushRetx(dataFrame(1, 0, 16384));
    fx.peer->queueData(2, 1024, 1);
    std::string quick;
    std::vector<std::string> bulk;
    for (auto& [name, tunnel] : t) {
      if (fx.peer->takesQuick(*tunnel)) quick += name;
      if (fx.peer->view(*tunnel).mayTake) bulk.push_back(name);
    }
    EXPECT_EQ(quick, c.quickTaker);
    EXPECT_EQ(bulk, c.bulkTakers);
  }
}

// A quick frame taken by the lane of a link that stuttered lately (here a round trip that
// jumped) goes again, once, on the next link's lane: counted as sent and as a duplicate
// there, acknowledged like any frame, but in no send budget and never sent again itself.
TEST(Tunnel, AStutteringLinksQuickFrameIsCopiedOnceOntoTheNextLinksLane) {
  struct Case {
    std::string name;
    Nanos pongAfter;  // the round trip of a's last ping (its smoothed one is 20 ms)
    bool copyQuick;   // SessionOptions::copyQuick
    bool copied;
  };
  const std::vector<Case> cases = {
      {"steady round trips: no copy", 30ms, true, false},
      {"a round trip that jumped: a copy on b", 300ms, true, true},
      {"... unless copies are off", 300ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx({.copyQuick = c.copyQuick});
    auto a = fx.peer->addBareTunnel("a#0");
    auto b = fx.peer->addBareTunnel("b#0");
    fx.peer->setHealth(*a, 20ms, 20ms, 5e6);
    fx.peer->setHealth(*b, 50ms, 50ms, 2.5e6);
    for (Nanos after : {Nanos(20ms), c.pongAfter}) {  // a usual round trip, then a's last
      const std::uint64_t stamp = fx.peer->ping(*a);
      fx.clock->advance(after);
      fx.peer->arrive(*a, control(framePong, stamp));
    }
    fx.peer->queueData(2, 1000, 2);
    auto fromA = fx.peer->gatherBatch(*a);
    ASSERT_EQ(countType(fromA, frameSeq), 1) << "the quick frame ends a's batch";
    const std::uint64_t queued = fx.s->QueuedBytes();
    auto fromB = fx.peer->gatherBatch(*b);
    auto stat = [&](const std::string& name) {
      for (const auto& st : fx.s->Stats()) {
        if (st.Name == name) return st;
      }
      return TunnelStat{};
    };
    if (!c.copied) {
      EXPECT_EQ(stat("b#0").DupTxPayload, 0u);
      continue;
    }
    ASSERT_EQ(countType(fromB, frameSeq), 1);
    const Frame& copy = fromB.back();
    EXPECT_EQ(copy.Stream, 2u);
    EXPECT_EQ(copy.A, 0u);  // the same frame as a's
    EXPECT_EQ(copy.P.size(), 1000u);
    EXPECT_EQ(fx.s->QueuedBytes(), queued);  // the copy costs no send budget
    EXPECT_EQ(stat("b#0").DupTxPayload, 1000u);
    EXPECT_EQ(stat("b#0").TxPayload, 1000u);
    EXPECT_EQ(stat("a#0").DupTxPayload, 0u);
    EXPECT_EQ(fx.peer->view(*b).sent, copy.size());
    // b's end: the copy is not sent again; a's: its original is.
    b->Kill(Error("gone"));
    for (const Frame& f : fx.peer->retx()) EXPECT_FALSE(f.Stream == 2 && f.A == 0);
    EXPECT_EQ(fx.s->QueuedBytes(), queued);
    a->Kill(Error("gone"));
    auto retx = fx.peer->retx();
    ASSERT_FALSE(retx.empty());
    EXPECT_EQ(retx.front().Stream, 2u);
    EXPECT_EQ(retx.front().A, 0u);
  }
}

// A copy that is acknowledged leaves the lane's frames in flight like any frame, and charges
// nothing on the way out.
TEST(Tunnel, AnAcknowledgedCopyLeavesNoCharge) {
  TunnelFixture fx;
  auto a = fx.peer->addBareTunnel("a#0");
  auto b = fx.peer->addBareTunnel("b#0");
  fx.peer->setHealth(*a, 20ms, 20ms, 5e6);
  fx.peer->setHealth(*b, 50ms, 50ms, 2.5e6);
  for (Nanos after : {Nanos(20ms), Nanos(300ms)}) {
    const std::uint64_t stamp = fx.peer->ping(*a);
    fx.clock->advance(after);
    fx.peer->arrive(*a, control(framePong, stamp));
  }
  fx.peer->queueData(2, 1000, 1);
  ASSERT_EQ(countType(fx.peer->gatherBatch(*a), frameSeq), 1);
  ASSERT_EQ(countType(fx.peer->gatherBatch(*b), frameSeq), 1);
  const std::uint64_t queued = fx.s->QueuedBytes();
  fx.peer->arrive(*b, control(frameAck, fx.peer->view(*b).sent));
  EXPECT_TRUE(fx.peer->view(*b).unackedEnds.empty());
  EXPECT_EQ(fx.s->QueuedBytes(), queued);
  fx.peer->arrive(*a, control(frameAck, fx.peer->view(*a).sent));
  EXPECT_EQ(fx.s->QueuedBytes(), 0u);
}

TEST(Tunnel, WindowOfANewTunnelAndRoom) {
  TunnelFixture fx;
  auto t = fx.peer->addBareTunnel("a#0");
  EXPECT_EQ(fx.peer->view(*t).window, kInitialWindowBytes);
  fx.peer->pushRetx(dataFrame(1, 0, 60000));
  fx.peer->setSentAcked(*t, kInitialWindowBytes - 1, 0);
  EXPECT_TRUE(fx.peer->view(*t).mayTake);
  fx.peer->setSentAcked(*t, kInitialWindowBytes, 0);
  EXPECT_FALSE(fx.peer->view(*t).mayTake);  // bytes in flight reached the window
  fx.peer->setStalled(*t, true);
  fx.peer->setSentAcked(*t, 0, 0);
  EXPECT_FALSE(fx.peer->view(*t).mayTake);  // stalled: control frames only
}

TEST(Tunnel, BatchComposition) {
  {
    SCOPED_TRACE("64 control frames and data waiting: only the control frames");
    TunnelFixture fx;
    auto t = fx.peer->addBareTunnel("a#0");
    // 30 pings waiting for an answer: one pong, for the latest.
    for (int i = 0; i < 30; ++i) fx.peer->arrive(*t, control(framePing, i));
    for (int i = 0; i < 70; ++i) fx.peer->pushCtrl(Frame{frameWindow, 0, 9, std::uint64_t(i), {}});
    fx.peer->pushRetx(dataFrame(1, 0, 100));
    auto batch = fx.peer->gatherBatch(*t);
    ASSERT_EQ(batch.size(), 64u);
    EXPECT_EQ(batch[0].T, framePong);  // the tunnel's own first
    EXPECT_EQ(batch[0].A, 29u);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(batch[i].T, frameWindow);
    EXPECT_EQ(fx.peer->ctrlSize(), 7u);
    EXPECT_EQ(fx.peer->retxSize(), 1u);
  }
  {
    SCOPED_TRACE("full data frames: the fourth is taken at 49,200 bytes, not the fifth");
    TunnelFixture fx;
    auto t = fx.peer->addBareTunnel("a#0");
    for (std::uint32_t q = 0; q < 6; ++q) fx.peer->pushRetx(dataFrame(1, q, 16384));
    auto batch = fx.peer->gatherBatch(*t);
    ASSERT_EQ(batch.size(), 4u);
    auto v = fx.peer->view(*t);
    EXPECT_EQ(v.sent, 4u * 16400);
    EXPECT_EQ(v.txPayload, 4u * 16384);
    EXPECT_EQ(v.unackedEnds, (std::vector<std::uint64_t>{16400, 32800, 49200, 65600}));
    EXPECT_EQ(fx.peer->qBytes(), 2u * 16400);
  }
  {
    SCOPED_TRACE("quick frames first, each in a batch of its own behind control frames");
    TunnelFixture fx;
    auto t = fx.peer->addBareTunnel("a#0");
    for (std::uint32_t q = 0; q < 2; ++q) fx.peer->pushRetx(dataFrame(1, q, 1000));
    fx.peer->queueData(2, 1024, 1);
    fx.peer->queueData(3, 16384, 1);
    fx.peer->arrive(*t, control(framePing, 1));
    auto first = fx.peer->gatherBatch(*t);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].T, framePong);
    EXPECT_EQ(first[1].Stream, 2u);
    auto second = fx.peer->gatherBatch(*t);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].Stream, 3u);
    auto bulk = fx.peer->gatherBatch(*t);
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(bulk[1].Stream, 1u);
  }
}

TEST(Tunnel, DataAfterAnIdleTimeStartsTheRateSpans) {
  TunnelFixture fx;
  auto lane = fx.peer->addBareTunnel("l#0");  // carries no bulk data beside the others
  auto a = fx.peer->addBareTunnel("l#1");
  auto b = fx.peer->addBareTunnel("l#2");
  fx.clock->advance(10s);  // idle since the tunnels came
  fx.peer->pushRetx(dataFrame(1, 0, 100000 - kFrameHeaderBytes));
  ASSERT_EQ(fx.peer->gatherBatch(*a).size(), 1u);
  fx.clock->advance(1s);
  fx.peer->arrive(*a, control(frameAck, 100000));
  // 100,000 bytes over the second they took, not over eleven.
  EXPECT_DOUBLE_EQ(fx.peer->view(*a).h.rate, 1e5);
  EXPECT_DOUBLE_EQ(fx.peer->linkRate(*a), 1e5);

  // The link's other tunnel, idle for 11.5 s: its span starts when it takes data.
  fx.clock->advance(500ms);
  fx.peer->pushRetx(dataFrame(1, 1, 50000 - kFrameHeaderBytes));
  ASSERT_EQ(fx.peer->gatherBatch(*b).size(), 1u);
  fx.clock->advance(500ms);
  fx.peer->arrive(*b, control(frameAck, 50000));
  EXPECT_DOUBLE_EQ(fx.peer->view(*b).h.rate, 1e5);
}

TEST(Tunnel, ControlQueueOfAWriterFallenBehindStaysBounded) {
  TunnelFixture fx;
  auto t = fx.peer->addBareTunnel("a#0");
  // A peer that pings and sends without ever reading: nothing is taken from the queue.
  for (std::uint32_t q = 0; q < 2 * kMaxTunnelCtrlFrames; ++q) {
    fx.peer->arrive(*t, control(framePing, q), true);
    fx.peer->arrive(*t, dataFrame(99, q, 100), true);
  }
  auto v = fx.peer->view(*t);
  EXPECT_EQ(v.ctrl.size(), kMaxTunnelCtrlFrames);
  EXPECT_EQ(std::count_if(v.ctrl.begin(), v.ctrl.end(), [](auto& f) { return f.T == framePong; }),
            1);
  EXPECT_EQ(v.ctrl.back().T, frameAck);
  EXPECT_EQ(v.ctrl.back().A, v.recvd);  // the last ack carries everything received
}

TEST(Tunnel, LiveReaderAcknowledgesABurst) {
  TunnelFixture fx;
  auto [t, far] = fx.live("a#0");
  std::vector<Frame> burst;
  for (std::uint32_t q = 0; q < 5; ++q) burst.push_back(dataFrame(99, q, 10000));
  far->send(burst);  // arrives in one piece: the reader is dry only after the fifth
  auto first = far->nextOf(frameAck);
  auto second = far->nextOf(frameAck);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->A, 40064u);
  EXPECT_EQ(second->A, 50080u);
}

TEST(Tunnel, KillRequeuesUnacknowledgedFramesFirst) {
  TunnelFixture fx;
  auto [local, app] = net::memPipe();
  ASSERT_TRUE(fx.s->OpenStream("x:1", std::move(local)));
  fx.peer->popAllSeq();  // the open frame is not part of this
  auto t = fx.peer->addBareTunnel("a#0");
  for (std::uint32_t q = 0; q < 3; ++q) fx.peer->pushRetx(dataFrame(1, q, 100 + q));
  ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 3u);
  fx.peer->pushRetx(dataFrame(7, 0, 10));
  fx.peer->pushRetx(dataFrame(7, 1, 11));
  std::uint64_t before = fx.peer->qBytes();

  fx.clock->advance(5s);
  t->Kill(Error("read: connection reset"));
  t->Kill(Error("again"));  // nothing more happens
  EXPECT_TRUE(t->Done().fired());
  auto retx = fx.peer->retx();
  ASSERT_EQ(retx.size(), 5u);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  for (const Frame& f : retx) order.emplace_back(f.Stream, f.A);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                       {1, 0}, {1, 1}, {1, 2}, {7, 0}, {7, 1}}));
  EXPECT_EQ(fx.peer->qBytes(), before + 116 + 117 + 118);
  auto v = fx.peer->view(*t);
  EXPECT_TRUE(v.dead);
  EXPECT_EQ(v.sent, 116u + 117 + 118);  // kept
  // The last tunnel is gone: the stream stays, the session notes when.
  EXPECT_EQ(fx.s->TunnelCount(), 0);
  EXPECT_EQ(fx.s->StreamCount(), 1);
  EXPECT_EQ(fx.s->GoneSince(), fx.clock->now());
}

// Two tunnels fail one after the other: their frames go again in each stream's order, not
// the later tunnel's first (the peer waits for the oldest missing one).
TEST(Tunnel, FramesOfTunnelsThatFailOneAfterTheOtherGoAgainInOrder) {
  TunnelFixture fx;
  auto a = fx.peer->addBareTunnel("a#0");
  auto b = fx.peer->addBareTunnel("b#0");
  auto takeOn = [&](const std::shared_ptr<Tunnel>& t, const std::shared_ptr<Tunnel>& other,
                    std::uint32_t q) {
    fx.peer->setStalled(*other, true);  // the frame goes to t
    fx.peer->pushRetx(dataFrame(1, q, 100));
    ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 1u);
    fx.peer->setStalled(*other, false);
  };
  takeOn(a, b, 0);
  takeOn(b, a, 1);
  takeOn(a, b, 2);
  takeOn(b, a, 3);
  a->Kill(Error("read: connection reset"));
  b->Kill(Error("read: connection reset"));
  std::vector<std::uint64_t> order;
  for (const Frame& f : fx.peer->retx()) order.push_back(f.A);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A stalled tunnel's acknowledgements may be what got lost, not its frames: a data frame the
// peer reports delivered (a window announcement) is not sent again, whether the report comes
// before the frames are handed back or while they wait to go.
TEST(Tunnel, FramesThePeerReportedDeliveredAreNotSentAgain) {
  struct Case {
    std::string name;
    std::uint64_t delivered;           // payload bytes the peer reports (frames of 100, 101, 102)
    bool reportFirst;                  // before the tunnel ends
    std::vector<std::uint64_t> again;  // sequence numbers sent again
  };
  const std::vector<Case> cases = {
      {"nothing reported", 0, true, {0, 1, 2, 3}},
      {"two frames, reported before", 201, true, {0, 3}},
      {"two frames, reported while they wait", 201, false, {0, 3}},
      {"a frame reported in part stays", 150, false, {0, 2, 3}},
      {"all, and the open frame stays", 303, false, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    auto [local, app] = net::memPipe();
    ASSERT_TRUE(fx.s->OpenStream("x:1", std::move(local)));
    auto st = fx.peer->stream(1);
    for (std::uint32_t n = 0; n < 3; ++n) {
      ASSERT_TRUE(app->write(Bytes(100 + n, 'p')));
      ASSERT_TRUE(
          eventually([&] { return fx.peer->withLock([&] { return st->sendSeq == n + 2; }); }));
    }
    auto t = fx.peer->addBareTunnel("a#0");
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 1u);  // quick frames go alone
    fx.peer->pushRetx(dataFrame(7, 0, 10));            // another stream's frame waits behind
    const Frame window{frameWindow, 0, 1, c.delivered, {}};
    if (c.reportFirst && c.delivered > 0) fx.peer->receive(window);
    t->Kill(Error("read: connection reset"));
    if (!c.reportFirst) fx.peer->receive(window);
    std::vector<std::uint64_t> again;
    std::uint64_t bytes = 0;
    for (const Frame& f : fx.peer->retx()) {
      bytes += f.size();
      if (f.Stream == 1) again.push_back(f.A);
    }
    EXPECT_EQ(again, c.again);
    EXPECT_EQ(fx.peer->retx().back().Stream, 7u);
    EXPECT_EQ(fx.peer->qBytes(), bytes);
  }
}

TEST(Tunnel, StallRule) {
  struct Case {
    std::string name;
    bool otherStalled;
    Nanos waited;
    bool stalls;
    bool siblingStalled = false;  // a#1, the other tunnel of a#0's link
  };
  std::vector<Case> cases = {
      {"599 ms: not yet", false, 599ms, false},
      {"600 ms: stalled", false, 600ms, true},
      {"the other tunnel is stalled: never", true, 60s, false},
      {"its link's other tunnel is stalled: 399 ms is not yet", false, 399ms, false, true},
      {"its link's other tunnel is stalled: 400 ms, without the bytes in flight", false, 400ms,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    auto t = fx.peer->addBareTunnel("a#0");
    auto other = fx.peer->addBareTunnel("b#0");
    if (c.otherStalled) fx.peer->setStalled(*other, true);
    fx.peer->pushRetx(dataFrame(1, 0, 1000));
    ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 1u);  // taken now
    std::shared_ptr<Tunnel> sibling;
    if (c.siblingStalled) {
      sibling = fx.peer->addBareTunnel("a#1");
      fx.peer->setStalled(*sibling, true);
    }
    fx.peer->pushRetx(dataFrame(5, 0, 10));
    fx.peer->setHealth(*t, 50ms, 50ms, 1e6);
    fx.peer->setSentAcked(*t, 200000, 0);  // 400 ms + 200,000 bytes at 1 MB/s
    fx.clock->advance(c.waited);
    fx.peer->checkStall(*t);
    auto v = fx.peer->view(*t);
    EXPECT_EQ(v.stalled, c.stalls);
    EXPECT_EQ(v.stalls, c.stalls ? 1 : 0);
    if (c.stalls) {
      EXPECT_TRUE(v.unackedEnds.empty());
      EXPECT_DOUBLE_EQ(v.h.rate, 5e5);
      EXPECT_EQ(v.sent - v.acked, 200000u);  // still counted in flight here
      auto retx = fx.peer->retx();
      ASSERT_EQ(retx.size(), 2u);
      EXPECT_EQ(retx[0].Stream, 1u);  // moved to the front
      EXPECT_EQ(fx.peer->qBytes(), 1016u + 26);
      fx.peer->checkStall(*t);  // a stalled tunnel is not declared again
      EXPECT_EQ(fx.peer->view(*t).stalls, 1);
    }
  }
}

TEST(Tunnel, SessionControlFramesGoToTunnelsThatCarry) {
  // Both tunnels have a 50 ms round trip: a pong is overdue after 400 ms.
  struct Case {
    std::string name;
    Nanos aPingAge, bPingAge;  // age of the oldest unanswered ping; zero: none
    Nanos aQuiet, bQuiet;      // time since a frame last arrived
    bool aSilent;
    bool aTakes, bTakes;
  };
  std::vector<Case> cases = {
      {"both on time", 0ms, 0ms, 0ms, 0ms, false, true, true},
      {"a's pong 400 ms out: still on time", 400ms, 0ms, 0ms, 0ms, false, true, true},
      {"a's pong 401 ms out: overdue, only b", 401ms, 0ms, 0ms, 0ms, false, false, true},
      {"every pong overdue: any that hears", 700ms, 900ms, 0ms, 0ms, false, true, true},
      {"a heard 200 ms before b: still", 0ms, 0ms, 300ms, 100ms, false, true, true},
      {"a heard 201 ms before b: only b", 0ms, 0ms, 301ms, 100ms, false, false, true},
      {"a silent: only b, even when b is overdue", 0ms, 700ms, 0ms, 0ms, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    SteadyTime now = fx.clock->now();
    auto a = fx.peer->addBareTunnel("a#0");
    auto b = fx.peer->addBareTunnel("b#0");
    for (auto& [t, age, quiet] : {std::tuple{a, c.aPingAge, c.aQuiet}, {b, c.bPingAge, c.bQuiet}}) {
      fx.peer->setHealth(*t, 50ms, 50ms, 0);
      if (age > 0ms) fx.peer->setPingOut(*t, now - age);
      fx.peer->setLastHeard(*t, now - quiet);
    }
    if (c.aSilent) {
      fx.peer->setLastHeard(*a, now - 700ms);
      fx.peer->setPingOut(*a, now - 700ms);
      fx.peer->checkSilence(*a);
      ASSERT_TRUE(fx.peer->view(*a).silent);
      fx.peer->setPingOut(*a, SteadyTime{});
    }
    EXPECT_EQ(fx.peer->view(*a).takesCtrl, c.aTakes);
    EXPECT_EQ(fx.peer->view(*b).takesCtrl, c.bTakes);
    // And the writer's batch follows the rule.
    fx.peer->pushCtrl(Frame{frameReset, 0, 7, 0, {}});
    EXPECT_EQ(fx.peer->gatherBatch(*a).size(), c.aTakes ? 1u : 0u);
  }
}

TEST(Tunnel, SessionControlFramesAreSentAgainUntilThePeerShowsItHasThem) {
  enum class Then {
    kNothing,
    kPongOfLaterPing,
    kPongOfEarlierPing,
    kAckOfLaterData,
    kAckOfEarlierData
  };
  struct Case {
    std::string name;
    Then then;
    bool requeued;
  };
  std::vector<Case> cases = {
      {"no sign from the peer", Then::kNothing, true},
      {"a pong of a ping queued after them", Then::kPongOfLaterPing, false},
      {"a pong of a ping queued before them", Then::kPongOfEarlierPing, true},
      {"an acknowledgement of data taken after them", Then::kAckOfLaterData, false},
      {"an acknowledgement of data taken before them only", Then::kAckOfEarlierData, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    auto [local, app] = net::memPipe();
    ASSERT_TRUE(fx.s->OpenStream("x:1", std::move(local)));
    fx.peer->popAllSeq();  // the open frame is not part of this
    auto t = fx.peer->addBareTunnel("a#0");
    std::uint64_t earlierPing = fx.peer->ping(*t);
    fx.peer->pushRetx(dataFrame(1, 0, 984));
    ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 2u);  // the ping and 1,000 bytes
    fx.clock->advance(1ms);
    // Announcements of streams 1 (twice: the newer replaces the older) and 9 (which does not
    // exist here), and a reset of stream 5.
    fx.peer->pushCtrl(Frame{frameWindow, 0, 1, 100, {}});
    fx.peer->pushCtrl(Frame{frameWindow, 0, 9, 300, {}});
    fx.peer->pushCtrl(Frame{frameReset, 0, 5, 0, {}});
    fx.peer->pushCtrl(Frame{frameWindow, 0, 1, 200, {}});
    ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 4u);
    EXPECT_EQ(fx.peer->view(*t).ctrlOut.size(), 3u);
    fx.clock->advance(1ms);
    switch (c.then) {
      case Then::kNothing:
        break;
      case Then::kPongOfLaterPing:
      case Then::kPongOfEarlierPing: {
        std::uint64_t later = fx.peer->ping(*t);
        fx.peer->gatherBatch(*t);
        fx.clock->advance(20ms);
        fx.peer->arrive(*t,
                        control(framePong, c.then == Then::kPongOfLaterPing ? later : earlierPing));
        break;
      }
      case Then::kAckOfLaterData:
      case Then::kAckOfEarlierData:
        fx.peer->pushRetx(dataFrame(1, 1, 984));
        ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 1u);
        fx.peer->arrive(*t, control(frameAck, c.then == Then::kAckOfLaterData ? 2000 : 1000));
        break;
    }
    // Meanwhile the stream delivered more; then the tunnel dies.
    fx.peer->stream(1)->delivered = 5000;  // no task of the stream writes it here
    t->Kill(Error("gone"));
    auto again = fx.peer->takeCtrl();
    if (!c.requeued) {
      EXPECT_TRUE(again.empty());
      continue;
    }
    // The reset as it was, the live stream's announcement with its current count; nothing
    // for the stream that does not exist.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].T, frameReset);
    EXPECT_EQ(again[0].Stream, 5u);
    EXPECT_EQ(again[1].T, frameWindow);
    EXPECT_EQ(again[1].Stream, 1u);
    EXPECT_EQ(again[1].A, 5000u);
  }
}

// Frames handed back by a dead tunnel stay within maxCtrlFrames with what is queued: window
// announcements go first (the ticker repeats them), then the newest resets.
TEST(Tunnel, RequeuedControlFramesStayWithinTheSessionsCap) {
  struct Case {
    int queued;  // new control frames queued meanwhile (the cap is 3)
    std::vector<std::pair<std::uint8_t, std::uint32_t>> want;
  };
  const std::vector<Case> cases = {
      {0, {{frameWindow, 1}, {frameReset, 5}, {frameReset, 7}}},
      {1, {{frameReset, 5}, {frameReset, 7}, {frameReset, 21}}},
      {2, {{frameReset, 5}, {frameReset, 21}, {frameReset, 23}}},
      {3, {{frameReset, 21}, {frameReset, 23}, {frameReset, 25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    TunnelFixture fx({.maxCtrlFrames = 3});
    auto [local, app] = net::memPipe();
    ASSERT_TRUE(fx.s->OpenStream("x:1", std::move(local)));
    fx.peer->popAllSeq();
    auto t = fx.peer->addBareTunnel("a#0");
    fx.peer->pushCtrl(Frame{frameWindow, 0, 1, 100, {}});
    fx.peer->pushCtrl(Frame{frameReset, 0, 5, 0, {}});
    fx.peer->pushCtrl(Frame{frameReset, 0, 7, 0, {}});
    ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 3u);
    for (int i = 0; i < c.queued; ++i) {
      fx.peer->pushCtrl(Frame{frameReset, 0, static_cast<std::uint32_t>(21 + 2 * i), 0, {}});
    }
    t->Kill(Error("gone"));
    std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
    for (const Frame& f : fx.peer->takeCtrl()) got.emplace_back(f.T, f.Stream);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Tunnel, SilentTunnel) {
  // 50 ms round trip: a pong is overdue, and quiet counts as silence, after 400 ms. The
  // tunnel took a data frame and a reset; its ping left when the quiet began.
  struct Case {
    std::string name;
    Nanos quiet;    // time since a frame last arrived
    Nanos pingAge;  // age of the unanswered ping
    bool otherUsable;
    bool silent, ctrlRequeued;
  };
  std::vector<Case> cases = {
      {"quiet and pong overdue: silent", 401ms, 401ms, true, true, true},
      {"pong overdue, but frames arrive: not silent; its control frames go again", 100ms, 401ms,
       true, false, true},
      {"quiet, pong not yet overdue", 401ms, 400ms, true, false, false},
      {"the last usable tunnel: never silent", 401ms, 401ms, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    auto t = fx.peer->addBareTunnel("a#0");
    auto other = fx.peer->addBareTunnel("b#0");
    if (!c.otherUsable) fx.peer->setStalled(*other, true);
    fx.peer->setHealth(*t, 50ms, 50ms, 1e6);
    fx.peer->setHealth(*other, 500ms, 500ms, 1e6);  // far slower: the data frame goes to t
    fx.peer->pushRetx(dataFrame(1, 0, 984));
    fx.peer->pushCtrl(Frame{frameReset, 0, 5, 0, {}});
    ASSERT_EQ(fx.peer->gatherBatch(*t).size(), 2u);
    SteadyTime start = fx.clock->now();
    Nanos total = std::max(c.quiet, c.pingAge);
    fx.clock->advance(total);
    fx.peer->setPingOut(*t, start + total - c.pingAge);
    fx.peer->setLastHeard(*t, start + total - c.quiet);
    fx.peer->checkSilence(*t);
    auto v = fx.peer->view(*t);
    EXPECT_EQ(v.silent, c.silent);
    EXPECT_EQ(fx.peer->takeCtrl().size(), c.ctrlRequeued ? 1u : 0u);
    // A silent tunnel's data goes to the others, and it takes none until it carries again.
    EXPECT_EQ(fx.peer->retxSize(), c.silent ? 1u : 0u);
    EXPECT_EQ(v.unackedEnds.size(), c.silent ? 0u : 1u);
    EXPECT_EQ(fx.s->Stats()[0].Stalled, c.silent);
    if (!c.silent) continue;
    EXPECT_FALSE(v.mayTake);
    EXPECT_FALSE(v.takesCtrl);
    EXPECT_TRUE(fx.peer->view(*other).mayTake);  // the data's way out
    std::uint64_t stamp = fx.peer->pingStamp(start);
    fx.peer->arrive(*t, control(framePong, stamp));  // late, but it came: the tunnel carries
    v = fx.peer->view(*t);
    EXPECT_FALSE(v.silent);
    EXPECT_FALSE(v.pongOverdue);
  }
}

// A client and an accepting session joined by live tunnels over in-memory pairs, on one
// manual clock. The stream's reset is written into a tunnel that has stopped carrying; the
// peer's stream must end all the same.
TEST(Tunnel, AResetOutlivesTheTunnelThatCarriedIt) {
  struct Case {
    std::string name;
    bool killCarrier;  // the carrier dies; otherwise it only stays silent
  };
  for (const Case& c : {Case{"the carrier dies", true}, Case{"the carrier goes silent", false}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    // Only the manual clock ends tunnels here.
    SessionOptions opts{.clock = clock, .tunnelReadTimeout = std::chrono::hours(1)};
    auto client = Session::NewSession(true, sid(), opts);
    opts.Dial = testing::echoDial;
    auto server = Session::NewSession(false, sid(), opts);
    SessionTestPeer cp(*client), sp(*server);
    auto join = [&](const std::string& name, std::shared_ptr<std::atomic<bool>> dark) {
      auto [near, far] = net::memPipe(1 << 20);
      auto nearDark = std::make_unique<testing::DarkConn>(std::move(near), dark);
      auto* watch = nearDark.get();
      auto t = client->AddTunnel(std::move(nearDark), name);
      server->AddTunnel(std::make_unique<testing::DarkConn>(std::move(far), dark), name);
      return std::pair{t, watch};
    };
    auto darkA = std::make_shared<std::atomic<bool>>(false);
    auto [a, aConn] = join("a#0", darkA);

    auto sink = std::make_unique<testing::GatedSink>();
    auto* local = sink.get();
    ASSERT_TRUE(client->OpenStream("echo:1", std::move(sink)));
    ASSERT_TRUE(eventually([&] {
      auto st = sp.stream(1);
      return st && sp.withLock([&] { return st->conn != nullptr; });
    }));
    // Link a goes dark; the client's side of the stream fails: its reset goes into a.
    darkA->store(true);
    local->close();
    ASSERT_TRUE(eventually([&] { return aConn->swallowed() >= kFrameHeaderBytes; }));
    ASSERT_EQ(client->StreamCount(), 0);
    auto [b, bConn] = join("b#0", std::make_shared<std::atomic<bool>>(false));

    SteadyTime start = clock->now();
    if (c.killCarrier) {
      a->Kill(Error("link lost"));
    } else {
      // The pingers run on the manual clock: step it a tick at a time.
      for (int i = 0; i < 25 && server->StreamCount() > 0; ++i) {
        auto ticks = cp.pingerTicks(*a);
        clock->advance(kPingerTick);
        ASSERT_TRUE(cp.waitPingerTick(*a, ticks));
        std::this_thread::sleep_for(5ms);  // lets b's pong and the resent reset travel
      }
    }
    EXPECT_TRUE(eventually([&] { return server->StreamCount() == 0; }));
    EXPECT_TRUE(sp.closedId(1));
    // Silence is recognised after the first unanswered ping (1 s) and a pong's deadline
    // (900 ms while unmeasured), on a pinger tick.
    EXPECT_LE(clock->now() - start, 2200ms);
    a.reset();  // tunnels hold their session
    b.reset();
    closeAndWait(client);
    closeAndWait(server);
  }
}

TEST(Tunnel, PingerPingsEverySecondAndPongsGiveRoundTrips) {
  TunnelFixture fx;
  auto [t, far] = fx.live("a#0");
  fx.tick(*t, kPingEveryTicks - 1);
  auto early = far->next(30ms);
  ASSERT_FALSE(early);  // nothing in the first second
  EXPECT_TRUE(early.error().is(ErrorKind::kTimeout));
  fx.tick(*t);
  auto ping = far->next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->T, framePing);
  EXPECT_EQ(ping->A, fx.peer->pingStamp(fx.clock->now()));

  fx.clock->advance(30ms);
  far->send({control(framePong, ping->A)});
  ASSERT_TRUE(eventually([&] { return fx.peer->view(*t).h.srtt == 30ms; }));
  EXPECT_EQ(fx.peer->view(*t).lastPong, fx.clock->now());

  // The peer's pings are answered on the same tunnel with the same stamp.
  far->send({control(framePing, 777)});
  auto pong = far->nextOf(framePong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->A, 777u);
}

TEST(Tunnel, DrainPhase) {
  struct Case {
    std::string name;
    std::uint64_t inflight;
    Nanos srtt;
    Nanos phase;        // zero: no drain phase
    Nanos minAge = 1h;  // age of the minimum round trip at the drainer's round
  };
  std::vector<Case> cases = {
      {"100,000 in flight, srtt 50 ms", 100000, 50ms, 150ms},
      {"srtt 1 s", 100000, 1s, 600ms},
      {"98,304 in flight: no phase", 98304, 50ms, 0ms},
      {"minimum measured 18 s ago", 100000, 50ms, 150ms, 18s},
      {"minimum measured less than 18 s ago: no phase", 100000, 50ms, 0ms, 18s - 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    auto t = fx.peer->addBareTunnel("a#0");
    fx.peer->setSentAcked(*t, c.inflight, 0);
    fx.peer->setHealth(*t, c.srtt, c.srtt, 1e6);
    fx.peer->setMinAt(*t, fx.clock->now() + kDrainerPeriod - c.minAge);
    std::uint64_t normal = fx.peer->view(*t).window;
    fx.clock->advance(kDrainerPeriod);
    SteadyTime start = fx.clock->now();
    ASSERT_TRUE(eventually([&] { return fx.peer->drainerRounds() == 1; }));
    if (c.phase == 0ms) {
      EXPECT_EQ(fx.peer->drainUntil(), SteadyTime{});
      continue;
    }
    EXPECT_EQ(fx.peer->drainUntil(), start + c.phase);
    EXPECT_EQ(fx.peer->view(*t).window, kDrainWindowBytes);
    // The ping goes out three fifths into the phase.
    Nanos pingAt = c.phase * 3 / 5;
    fx.clock->advance(pingAt - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fx.peer->view(*t).ctrl.empty());
    fx.clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return !fx.peer->view(*t).ctrl.empty(); }));
    auto ping = fx.peer->view(*t).ctrl[0];
    EXPECT_EQ(ping.T, framePing);
    EXPECT_EQ(ping.A, fx.peer->pingStamp(start + pingAt));
    fx.clock->advance(c.phase - pingAt);
    EXPECT_EQ(fx.peer->view(*t).window, normal);
  }
}

TEST(Tunnel, StatsAreSortedAndShowMissingPongs) {
  TunnelFixture fx;
  auto a = fx.peer->addBareTunnel("en5#0");
  auto b = fx.peer->addBareTunnel("en0#1");
  auto c = fx.peer->addBareTunnel("en0#0");
  fx.peer->setHealth(*b, 30ms, 20ms, 1234.5);
  fx.peer->setSentAcked(*b, 5000, 1000);
  fx.peer->arrive(*b, dataFrame(99, 0, 700));
  SteadyTime now = fx.clock->now();
  fx.peer->setLastPong(*a, now - 2600ms);  // silent for more than 2.5 s
  fx.peer->setLastPong(*b, now - 2400ms);
  auto stats = fx.s->Stats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].Name, "en0#0");
  EXPECT_EQ(stats[1].Name, "en0#1");
  EXPECT_EQ(stats[2].Name, "en5#0");
  EXPECT_FALSE(stats[0].Stalled);  // never had a pong
  EXPECT_FALSE(stats[1].Stalled);
  EXPECT_TRUE(stats[2].Stalled);
  EXPECT_EQ(stats[1].RTT, 30ms);
  EXPECT_EQ(stats[1].MinRTT, 20ms);
  EXPECT_EQ(stats[1].Rate, 1234.5);
  EXPECT_EQ(stats[1].Inflight, 4000u);
  EXPECT_EQ(stats[1].RxPayload, 700u);
  c->Kill(Error("gone"));
  EXPECT_EQ(fx.s->Stats().size(), 2u);  // dead tunnels do not appear
}

TEST(Tunnel, EndsOnBadFramesSilenceAndClosedSessions) {
  {
    SCOPED_TRACE("a frame type outside 1 to 6");
    TunnelFixture fx;
    auto [t, far] = fx.live("a#0");
    Bytes bad(16, 0);
    bad[0] = 9;
    ASSERT_TRUE(far->conn().write(bad));
    EXPECT_TRUE(t->Done().waitFor(10s));
    EXPECT_EQ(fx.s->TunnelCount(), 0);
  }
  {
    SCOPED_TRACE("no frame within the read timeout");
    TunnelFixture fx({.tunnelReadTimeout = 50ms});
    auto [t, far] = fx.live("a#0");
    EXPECT_TRUE(t->Done().waitFor(10s));
  }
  {
    SCOPED_TRACE("the peer hangs up: its frames in flight go back to the queue");
    TunnelFixture fx;
    auto [t, far] = fx.live("a#0");
    auto [local, app] = net::memPipe();
    ASSERT_TRUE(fx.s->OpenStream("x:1", std::move(local)));
    auto open = far->nextOf(frameSeq);
    ASSERT_TRUE(open);
    far->conn().close();
    EXPECT_TRUE(t->Done().waitFor(10s));
    auto retx = fx.peer->retx();
    ASSERT_EQ(retx.size(), 1u);
    EXPECT_EQ(retx[0].K, kindOpen);
    EXPECT_EQ(fx.peer->qBytes(), open->size());
  }
  {
    SCOPED_TRACE("added to a closed session");
    TunnelFixture fx;
    fx.s->Close();
    auto [near, far] = net::memPipe();
    auto t = fx.s->AddTunnel(std::move(near), "a#0");
    EXPECT_TRUE(t->Done().fired());
    EXPECT_EQ(testing::readAll(*far), "");  // closed at once
    EXPECT_EQ(fx.s->TunnelCount(), 0);
  }
}

}  // namespace
}  // namespace lumacord::mux
