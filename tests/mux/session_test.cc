// Sessions and streams, driven through the entry points the tunnel code uses.
#include "mux/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "echo.h"
#include "net/mem_pipe.h"
#include "session_peer.h"
#include "test_conns.h"
#include "util/random.h"
#include "util/task.h"

namespace lumacord::mux {
namespace {

using namespace std::chrono_literals;
using testing::ChunkSource;
using testing::eventually;
using testing::GatedSink;
using testing::text;

SessionId sid(std::uint8_t b) {
  SessionId id;
  id.fill(b);
  return id;
}

Frame seqFrame(std::uint32_t stream, std::uint32_t seq, std::uint8_t kind,
               std::string_view payload = {}) {
  return Frame{frameSeq, kind, stream, seq, Payload::copyOf(asBytes(payload))};
}
Frame data(std::uint32_t stream, std::uint32_t seq, std::string_view payload) {
  return seqFrame(stream, seq, kindData, payload);
}
Frame ctrlFrame(std::uint8_t type, std::uint32_t stream, std::uint64_t a = 0) {
  return Frame{type, 0, stream, a, {}};
}

int countType(const std::vector<Frame>& frames, std::uint8_t type) {
  return static_cast<int>(
      std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.T == type; }));
}

// One session on a manual clock, closed at the end.
struct SessionFixture {
  explicit SessionFixture(bool client, DialFn dial = {})
      : s(Session::NewSession(client, sid(1), {.clock = clock, .Dial = std::move(dial)})),
        peer(*s) {}
  // Every task of the session must end before the clock it sleeps on goes away.
  ~SessionFixture() { closeAndWait(s); }

  // Opens a stream over one end of an in-memory pair; returns the application's end.
  std::unique_ptr<net::Conn> open(std::string_view target = "example.org:443") {
    auto [local, app] = net::memPipe();
    EXPECT_TRUE(s->OpenStream(target, std::move(local)));
    return std::move(app);
  }
  bool streamGone(std::uint32_t id) {
    return eventually([&] { return peer.stream(id) == nullptr; });
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Session> s;
  SessionTestPeer peer;
};

TEST(Session, StreamIdsAreOddAndEachStartsWithItsOpenFrame) {
  SessionFixture fx(true);
  auto a = fx.open("a:1");
  auto b = fx.open("b:2");
  auto c = fx.open("c:3");
  auto opens = fx.peer.popAllSeq();
  ASSERT_EQ(opens.size(), 3u);
  std::vector<std::pair<std::uint32_t, std::string>> want = {{1, "a:1"}, {3, "b:2"}, {5, "c:3"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(opens[i].T, frameSeq);
    EXPECT_EQ(opens[i].K, kindOpen);
    EXPECT_EQ(opens[i].Stream, want[i].first);
    EXPECT_EQ(opens[i].A, 0u);
    EXPECT_EQ(text(opens[i].P.bytes()), want[i].second);
  }
  EXPECT_EQ(fx.peer.qBytes(), 0u);

  ASSERT_TRUE(a->write(asBytes("hello")));
  ASSERT_TRUE(eventually([&] { return fx.peer.hasSeq(); }));
  auto frames = fx.peer.popAllSeq();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].K, kindData);
  EXPECT_EQ(frames[0].Stream, 1u);
  EXPECT_EQ(frames[0].A, 1u);
  EXPECT_EQ(text(frames[0].P.bytes()), "hello");
  EXPECT_EQ(fx.s->StreamCount(), 3);
}

TEST(Session, ReadyStreamsTakeTurnsAfterRetransmissions) {
  SessionFixture fx(true);
  auto a = fx.open("a:1");
  auto b = fx.open("b:2");
  fx.peer.pushRetx(data(99, 7, "old"));
  // Stream 1 has two frames waiting, stream 3 one: 1, 3, 1 after the retransmission.
  ASSERT_TRUE(a->write(asBytes("x")));
  auto st = fx.peer.stream(1);
  ASSERT_TRUE(eventually([&] { return fx.peer.withLock([&] { return st->sendSeq == 2; }); }));
  auto got = fx.peer.popAllSeq();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Stream, 99u);
  EXPECT_EQ(got[1].Stream, 1u);
  EXPECT_EQ(got[2].Stream, 3u);
  EXPECT_EQ(got[3].Stream, 1u);
  EXPECT_EQ(got[3].A, 1u);
  EXPECT_EQ(fx.peer.qBytes(), 0u);
  EXPECT_EQ(fx.peer.readySize(), 0u);
}

// A stream's frames queued before it had sent kQuickStreamBytes are quick: the lanes take
// them ahead of bulk frames, which are retransmissions and the rest of every stream.
TEST(Session, AStreamsFirstBytesAreQuick) {
  SessionFixture fx(true);
  fx.peer.pushRetx(data(99, 7, "old"));
  fx.peer.queueData(5, 16384, 6);  // frames 0-3 begin below 64 KiB sent
  fx.peer.queueData(7, 1024, 1);
  auto quick = fx.peer.popQuick();  // the streams take turns
  std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
  for (const auto& f : quick) got.emplace_back(f.Stream, f.A);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                     {5, 0}, {7, 0}, {5, 1}, {5, 2}, {5, 3}}));
  auto bulk = fx.peer.popBulk();
  ASSERT_EQ(bulk.size(), 3u);
  EXPECT_EQ(bulk[0].Stream, 99u);
  EXPECT_EQ(bulk[1].A, 4u);
  EXPECT_EQ(bulk[2].A, 5u);
  EXPECT_EQ(fx.peer.qBytes(), 0u);

  // A reset stream's quick frames go with it.
  auto st = fx.peer.queueData(9, 100, 2);
  fx.peer.reset(*st);
  EXPECT_FALSE(fx.peer.hasQuick());
  EXPECT_FALSE(fx.peer.hasSeq());
}

TEST(Session, DeliversInOrderAndDropsDuplicates) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> arrival;  // sequence numbers of "0", "1", "2"; 3 is the fin
  };
  std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3}},
      {"0 2 1", {0, 2, 1, 3}},
      {"reversed", {3, 2, 1, 0}},
      {"duplicates below nextSeq", {0, 0, 1, 0, 1, 2, 3}},
      {"duplicates waiting in ooo", {2, 2, 3, 2, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fx(true);
    auto app = fx.open();
    for (std::uint32_t q : c.arrival) {
      fx.peer.receive(q == 3 ? seqFrame(1, 3, kindFin) : data(1, q, std::to_string(q)));
    }
    EXPECT_EQ(testing::readAll(*app), "012");  // ends with the fin's half-close
  }
}

// A frame can come twice (a quick frame copied onto a second link, a retransmission of one
// that had arrived), and the second copy can come after the stream's data was written out,
// after its fin, or after its reset. It is dropped: no charge against the held bytes, no
// reset, no new stream, and the stream goes on.
TEST(Session, ALateCopyIsDroppedWithoutChargeOrReset) {
  struct Case {
    std::string name;
    bool client;
    // Brings the stream (id 1) to the state the copy meets; returns the application's end
    // while the stream is open.
    std::function<std::unique_ptr<net::Conn>(SessionFixture&)> before;
    bool streamGoesOn;  // the stream then takes its next frame
  };
  const std::vector<Case> cases = {
      {"after its data was written out", true,
       [](SessionFixture& fx) {
         auto app = fx.open();
         fx.peer.receive(data(1, 0, "a"));
         EXPECT_EQ(testing::readSome(*app), "a");
         return app;
       },
       true},
      {"while the original waits for a gap", true,
       [](SessionFixture& fx) {
         auto app = fx.open();
         fx.peer.receive(data(1, 1, "b"));
         return app;
       },
       false},
      {"after its fin", true,
       [](SessionFixture& fx) {
         auto app = fx.open();
         fx.peer.receive(data(1, 0, "a"));
         fx.peer.receive(seqFrame(1, 1, kindFin));
         EXPECT_EQ(testing::readAll(*app), "a");
         return app;
       },
       false},
      {"after its reset (client)", true,
       [](SessionFixture& fx) {
         auto app = fx.open();
         fx.peer.receive(data(1, 0, "a"));
         fx.peer.receive(ctrlFrame(frameReset, 1));
         EXPECT_TRUE(fx.streamGone(1));
         return app;
       },
       false},
      {"after its reset (accepting side)", false,
       [](SessionFixture& fx) {
         fx.peer.receive(data(1, 1, "b"));  // held until its open frame comes
         fx.peer.receive(ctrlFrame(frameReset, 1));
         EXPECT_TRUE(fx.streamGone(1));
         return std::unique_ptr<net::Conn>();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fx(c.client);
    auto app = c.before(fx);
    fx.peer.takeCtrl();
    const std::uint64_t held = fx.s->HeldBytes();
    const int streams = fx.s->StreamCount();
    const std::uint32_t copy = c.name.starts_with("while") ? 1 : 0;
    EXPECT_FALSE(fx.peer.receiveSeq(data(1, copy, copy == 1 ? "b" : "a")));
    EXPECT_FALSE(fx.peer.receiveSeq(data(1, copy, copy == 1 ? "b" : "a")));  // and a third
    if (c.name == "after its fin") {
      EXPECT_FALSE(fx.peer.receiveSeq(seqFrame(1, 1, kindFin)));
    }
    EXPECT_EQ(fx.s->HeldBytes(), held);
    EXPECT_EQ(fx.s->StreamCount(), streams);
    EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), 0);
    if (c.streamGoesOn) {
      EXPECT_TRUE(fx.peer.receiveSeq(data(1, 1, "b")));
      EXPECT_EQ(testing::readSome(*app), "b");
    }
  }
  // A stream this side never had is no copy.
  SessionFixture fx(true);
  EXPECT_TRUE(fx.peer.receiveSeq(data(9, 0, "stray")));
}

TEST(Session, OutOfOrderFrameWaitsForTheGap) {
  SessionFixture fx(true);
  auto app = fx.open();
  fx.peer.receive(data(1, 0, "a"));
  fx.peer.receive(data(1, 2, "c"));
  auto st = fx.peer.stream(1);
  fx.peer.withLock([&] {
    EXPECT_EQ(st->nextSeq, 1u);
    EXPECT_EQ(st->ooo.size(), 1u);
  });
  fx.peer.receive(data(1, 1, "b"));
  fx.peer.withLock([&] {
    EXPECT_EQ(st->nextSeq, 3u);
    EXPECT_TRUE(st->ooo.empty());
  });
  std::string got;
  while (got.size() < 3) got += testing::readSome(*app);
  EXPECT_EQ(got, "abc");
}

TEST(Session, ClientIgnoresOpenAndUnknownKindsButUsesTheirNumbers) {
  SessionFixture fx(true);
  auto app = fx.open();
  fx.peer.receive(seqFrame(1, 0, kindOpen, "elsewhere:1"));
  fx.peer.receive(seqFrame(1, 1, 3, "zz"));
  fx.peer.receive(data(1, 2, "payload"));
  fx.peer.receive(seqFrame(1, 3, kindFin));
  EXPECT_EQ(testing::readAll(*app), "payload");
  // Frames for ids this client never opened are dropped.
  fx.peer.receive(data(7, 0, "stray"));
  EXPECT_EQ(fx.peer.stream(7), nullptr);
}

TEST(Session, SenderBlocksAtTheWindowPlusOneChunkUntilTheWindowOpens) {
  SessionFixture fx(true);
  auto src = std::make_unique<ChunkSource>(kReadChunkBytes);
  ChunkSource* source = src.get();
  ASSERT_TRUE(fx.s->OpenStream("bulk:1", std::move(src)));
  auto st = fx.peer.stream(1);
  auto sent = [&] { return fx.peer.withLock([&] { return st->sentBytes; }); };
  constexpr std::uint64_t chunk = kReadChunkBytes;

  constexpr std::uint64_t first = kFirstChunkBytes;  // the first read is short

  // The first read and 255 chunks stay within the window; the 257th read crosses it; the
  // 258th waits.
  ASSERT_TRUE(eventually([&] { return source->reads() == 258; }));
  EXPECT_EQ(sent(), kStreamWindowBytes + first);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->reads(), 258);

  fx.peer.receive(ctrlFrame(frameWindow, 1, first - 1));  // one byte short
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->reads(), 258);
  fx.peer.receive(ctrlFrame(frameWindow, 1, first));
  fx.peer.receive(ctrlFrame(frameWindow, 1, first / 2));  // smaller: ignored
  ASSERT_TRUE(eventually([&] { return source->reads() == 259; }));
  EXPECT_EQ(sent(), kStreamWindowBytes + first + chunk);
  EXPECT_EQ(fx.peer.withLock([&] { return st->peerDel; }), first);

  fx.peer.receive(ctrlFrame(frameWindow, 1, 10 * chunk));
  ASSERT_TRUE(eventually([&] { return sent() == kStreamWindowBytes + first + 10 * chunk; }));
}

TEST(Session, FinFromEitherSideFirstFinishesWithoutReset) {
  for (bool localFirst : {true, false}) {
    SCOPED_TRACE(localFirst ? "local end first" : "peer fin first");
    SessionFixture fx(true);
    auto app = fx.open();
    auto endLocal = [&] { ASSERT_TRUE(app->closeWrite()); };
    auto peerFin = [&] {
      fx.peer.receive(data(1, 0, "last words"));
      fx.peer.receive(seqFrame(1, 1, kindFin));
      EXPECT_EQ(testing::readAll(*app), "last words");
    };
    if (localFirst) {
      endLocal();
      auto st = fx.peer.stream(1);
      ASSERT_TRUE(eventually([&] { return fx.peer.withLock([&] { return st->readDone; }); }));
      EXPECT_EQ(fx.s->StreamCount(), 1);  // one direction is still open
      peerFin();
    } else {
      peerFin();
      EXPECT_EQ(fx.s->StreamCount(), 1);
      endLocal();
    }
    ASSERT_TRUE(fx.streamGone(1));
    EXPECT_TRUE(fx.peer.closedId(1));
    auto sent = fx.peer.popAllSeq();
    ASSERT_EQ(sent.size(), 2u);  // open and fin; the fin is still sent after the end
    EXPECT_EQ(sent[1].K, kindFin);
    EXPECT_EQ(sent[1].A, 1u);
    EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), 0);
    // The local connection is closed once both ends are done.
    EXPECT_TRUE(eventually([&] { return !app->write(asBytes("x")); }));
  }
}

TEST(Session, ResetPaths) {
  struct Case {
    std::string name;
    bool client;
    bool sendsReset;
    // Sets the stream up and brings about its reset; returns the id it concerns.
    std::function<std::uint32_t(SessionFixture&)> run;
  };
  auto failDial = [](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
    return fail("dial tcp: connection refused");
  };
  std::vector<Case> cases = {
      {"local read error", true, true,
       [](SessionFixture& fx) {
         EXPECT_TRUE(fx.s->OpenStream("t:1", std::make_unique<GatedSink>(true)));
         return 1u;
       }},
      {"local write error", true, true,
       [](SessionFixture& fx) {
         auto sink = std::make_unique<GatedSink>();
         sink->failWrites();
         EXPECT_TRUE(fx.s->OpenStream("t:1", std::move(sink)));
         fx.peer.receive(data(1, 0, "x"));
         return 1u;
       }},
      {"reset received", true, false,
       [](SessionFixture& fx) {
         auto app = fx.open();
         fx.peer.receive(ctrlFrame(frameReset, 1));
         EXPECT_EQ(testing::readAll(*app), "");  // the local connection was closed
         return 1u;
       }},
      {"dial failed", false, true,
       [](SessionFixture& fx) {
         fx.peer.receive(seqFrame(4, 0, kindOpen, "nowhere:1"));
         return 4u;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fx(c.client, c.client ? DialFn{} : DialFn(failDial));
    std::uint32_t id = c.run(fx);
    ASSERT_TRUE(fx.streamGone(id));
    EXPECT_TRUE(fx.peer.closedId(id));
    auto ctrl = fx.peer.takeCtrl();
    EXPECT_EQ(countType(ctrl, frameReset), c.sendsReset ? 1 : 0);
    if (c.sendsReset) {
      EXPECT_EQ(ctrl.back().Stream, id);
    }
  }
}

TEST(Session, AcceptingSideWithoutDialHookResetsTheStream) {
  SessionFixture fx(false);
  fx.peer.receive(seqFrame(6, 0, kindOpen, "x:1"));
  ASSERT_TRUE(fx.streamGone(6));
  EXPECT_TRUE(eventually([&] { return fx.peer.ctrlSize() == 1; }));
  EXPECT_EQ(fx.peer.takeCtrl()[0].T, frameReset);
}

TEST(Session, AcceptingSideRefusesStreamsBeyondItsLimits) {
  // The session's own limit and a budget shared with another session.
  struct Case {
    std::string name;
    int maxStreams;
    int shared;
  };
  for (const auto& c : std::vector<Case>{{"session limit", 2, 100}, {"shared budget", 0, 3}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto budget = std::make_shared<StreamBudget>(c.shared);
    auto other = Session::NewSession(false, sid(2), {.clock = clock, .sharedStreams = budget});
    SessionTestPeer otherPeer(*other);
    if (c.maxStreams == 0) otherPeer.receive(seqFrame(1, 1, kindData, "x"));
    auto s = Session::NewSession(
        false, sid(1), {.clock = clock, .maxStreams = c.maxStreams, .sharedStreams = budget});
    SessionTestPeer peer(*s);
    // Data frames ahead of the open frame: the streams exist and wait for their target.
    for (std::uint32_t id : {1u, 3u, 5u}) peer.receive(seqFrame(id, 1, kindData, "early"));
    EXPECT_EQ(s->StreamCount(), 2);
    EXPECT_FALSE(peer.closedId(5));  // refused ids are not remembered
    auto ctrl = peer.takeCtrl();
    ASSERT_EQ(ctrl.size(), 1u);
    EXPECT_EQ(ctrl[0].T, frameReset);
    EXPECT_EQ(ctrl[0].Stream, 5u);
    // An ended stream gives its place back, in the shared budget too.
    peer.receive(ctrlFrame(frameReset, 1));
    peer.receive(seqFrame(5, 1, kindData, "again"));
    EXPECT_NE(peer.stream(5), nullptr);
    EXPECT_EQ(budget->used(), c.maxStreams == 0 ? 3 : 2);
    closeAndWait(s);
    closeAndWait(other);
    EXPECT_EQ(budget->used(), 0);
  }
}

TEST(Session, ResetForAnUnknownIdIsNotRemembered) {
  SessionFixture fx(false);
  fx.peer.receive(ctrlFrame(frameReset, 11));
  EXPECT_FALSE(fx.peer.closedId(11));
  EXPECT_EQ(fx.peer.ctrlSize(), 0u);
}

TEST(Session, RefusalResetsAreRateLimitedPerTick) {
  auto clock = std::make_shared<ManualClock>();
  auto s = Session::NewSession(false, sid(1), {.clock = clock, .maxStreams = 1});
  SessionTestPeer peer(*s);
  for (std::uint32_t id = 1; id < 1000; id += 2) peer.receive(seqFrame(id, 1, kindData, "x"));
  EXPECT_EQ(s->StreamCount(), 1);
  EXPECT_EQ(countType(peer.takeCtrl(), frameReset), kUnknownResetsPerTick);
  auto rounds = peer.tickerRounds();
  clock->advance(kTickerPeriod);
  ASSERT_TRUE(peer.waitTickerRound(rounds));
  peer.receive(seqFrame(2001, 1, kindData, "x"));
  EXPECT_EQ(countType(peer.takeCtrl(), frameReset), 1);
  closeAndWait(s);
}

TEST(Session, StreamWithoutItsOpenFrameGetsNoTasksAndExpires) {
  std::atomic<int> dials = 0;
  SessionFixture fx(false, [&](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
    ++dials;
    return fail("no");
  });
  fx.peer.receive(data(7, 1, "early"));
  auto st = fx.peer.stream(7);
  ASSERT_NE(st, nullptr);
  // Only this test's references and the session's: no writer, reader or dial holds it.
  EXPECT_EQ(st.use_count(), 2);
  EXPECT_EQ(fx.s->HeldBytes(), 5u + kFrameOverheadBytes);
  auto rounds = fx.peer.tickerRounds();
  fx.clock->advance(kUnopenedStreamLife + kTickerPeriod);
  ASSERT_TRUE(fx.peer.waitTickerRound(rounds));
  EXPECT_EQ(fx.peer.stream(7), nullptr);
  EXPECT_EQ(fx.s->HeldBytes(), 0u);
  EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), 1);
  EXPECT_EQ(dials, 0);
}

TEST(Session, HeldFramesOfAllStreamsAreBounded) {
  auto clock = std::make_shared<ManualClock>();
  const std::string chunk(1000, 'h');
  const std::uint64_t cost = 1000 + kFrameOverheadBytes;
  auto s = Session::NewSession(false, sid(1), {.clock = clock, .maxHeldBytes = 2 * cost + 500});
  SessionTestPeer peer(*s);
  peer.receive(data(1, 1, chunk));
  peer.receive(data(3, 1, chunk));
  EXPECT_EQ(s->HeldBytes(), 2 * cost);
  peer.receive(data(5, 1, chunk));  // would pass the budget: its stream is reset
  EXPECT_EQ(peer.stream(5), nullptr);
  EXPECT_EQ(s->HeldBytes(), 2 * cost);
  peer.receive(ctrlFrame(frameReset, 1));  // held frames of an ended stream are freed
  EXPECT_EQ(s->HeldBytes(), cost);
  peer.receive(data(7, 1, chunk));
  EXPECT_NE(peer.stream(7), nullptr);
  closeAndWait(s);
}

TEST(Session, ControlQueueIsBounded) {
  auto clock = std::make_shared<ManualClock>();
  auto s = Session::NewSession(false, sid(1), {.clock = clock, .maxCtrlFrames = 3});
  SessionTestPeer peer(*s);
  // Windows announcing bytes never sent reset streams; each reset wants a control frame.
  for (std::uint32_t id = 1; id <= 9; id += 2) {
    peer.receive(data(id, 1, "x"));
    peer.receive(ctrlFrame(frameWindow, id, 5));
  }
  EXPECT_EQ(peer.ctrlSize(), 3u);
  EXPECT_EQ(s->StreamCount(), 0);
  closeAndWait(s);
}

// When no thread can be had the stream (or tunnel) is dropped and the process goes on. The
// fixture's ticker and drainer run, so a limit of one task refuses every start.
TEST(Session, TasksThatCannotStartDropTheirStreamOrTunnel) {
  struct TaskLimitScope {
    TaskLimitScope() { setTaskLimit(1); }
    ~TaskLimitScope() { setTaskLimit(0); }
  };
  {
    SCOPED_TRACE("client stream");
    SessionFixture fx(true);
    auto [local, app] = net::memPipe();
    TaskLimitScope limit;
    EXPECT_FALSE(fx.s->OpenStream("example.org:443", std::move(local)));
    EXPECT_NE(local, nullptr);  // left with the caller
    EXPECT_EQ(fx.s->StreamCount(), 0);
    EXPECT_FALSE(fx.peer.hasSeq());  // the open frame was taken back
  }
  {
    SCOPED_TRACE("accepting stream");
    SessionFixture fx(false, [](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
      return fail("not reached");
    });
    TaskLimitScope limit;
    fx.peer.receive(seqFrame(3, 0, kindOpen, "x:1"));
    EXPECT_EQ(fx.peer.stream(3), nullptr);
    EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), 1);
  }
  {
    SCOPED_TRACE("tunnel");
    SessionFixture fx(true);
    auto [near, far] = net::memPipe();
    TaskLimitScope limit;
    auto t = fx.s->AddTunnel(std::move(near), "t");
    EXPECT_TRUE(t->Done().fired());
    EXPECT_EQ(fx.s->TunnelCount(), 0);
  }
}

// Many streams with data to send share the session's send budget: readers wait once the
// queued bytes reach it, and go on as the queue is taken.
TEST(Session, ReadersWaitForTheSessionsSendBudget) {
  auto clock = std::make_shared<ManualClock>();
  const std::uint64_t frame = kReadChunkBytes + kFrameHeaderBytes;  // on the wire
  const std::uint64_t cost =
      frameCostBytes(Frame{frameSeq, kindData, 1, 0, Payload::copyOf(Bytes(kReadChunkBytes, 'c'))});
  auto s = Session::NewSession(true, sid(1), {.clock = clock, .maxQueuedBytes = 4 * cost});
  SessionTestPeer peer(*s);
  std::vector<ChunkSource*> sources;
  auto reads = [&] {
    int n = 0;
    for (auto* src : sources) n += src->reads();
    return n;
  };
  // The first stream queues its short first read and 4 chunks, the last of them from below
  // the budget to beyond it, and waits holding its 6th read; each stream opened after it
  // waits holding its first.
  for (int i = 0; i < 3; ++i) {
    auto src = std::make_unique<ChunkSource>(kReadChunkBytes);
    sources.push_back(src.get());
    ASSERT_TRUE(s->OpenStream("bulk:1", std::move(src)));
    ASSERT_TRUE(eventually([&] { return reads() == 6 + i; }));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads(), 8);
  // The open frames besides.
  EXPECT_EQ(peer.qBytes(),
            kFrameHeaderBytes + kFirstChunkBytes + 4 * frame + 3 * (kFrameHeaderBytes + 6));
  // Taken by a tunnel, the frames are in flight and still count; acknowledged, they go.
  auto t = peer.addBareTunnel("a#0");
  std::vector<Frame> batch;
  for (auto b = peer.gatherBatch(*t); !b.empty(); b = peer.gatherBatch(*t)) {
    batch.insert(batch.end(), b.begin(), b.end());
  }
  EXPECT_EQ(countType(batch, frameSeq), 8);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads(), 8);
  std::uint64_t sent = 0;
  for (const auto& f : batch) sent += f.size();
  peer.arrive(*t, ctrlFrame(frameAck, 0, sent));
  ASSERT_TRUE(eventually([&] { return reads() > 8; }));
  t.reset();  // it holds the session
  closeAndWait(s);
}

TEST(Session, ClosedIdMemoryKeepsTheNewestWithinItsCap) {
  ClosedIds ids(3);
  SteadyTime t0{};
  for (std::uint32_t id = 1; id <= 5; ++id) ids.insert(id, t0 + std::chrono::seconds(id));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(2));
  EXPECT_TRUE(ids.contains(3));
  ids.expire(t0 + std::chrono::seconds(4) + kClosedIdMemory, kClosedIdMemory);
  EXPECT_FALSE(ids.contains(3));
  EXPECT_TRUE(ids.contains(4));
  EXPECT_TRUE(ids.contains(5));
}

TEST(Session, AcceptingSideDialsTheTargetAndCarriesBothWays) {
  Event dialGo;
  std::string dialled;
  std::unique_ptr<net::Conn> far;
  std::mutex mu;
  SessionFixture fx(false, [&](std::string_view target) -> Result<std::unique_ptr<net::Conn>> {
    dialGo.wait();
    auto [near, farEnd] = net::memPipe();
    std::lock_guard lock(mu);
    dialled = target;
    far = std::move(farEnd);
    return std::move(near);
  });
  // Data that arrives while the dial is under way waits for the connection.
  fx.peer.receive(data(3, 1, "request"));
  fx.peer.receive(seqFrame(3, 0, kindOpen, "origin:8080"));
  EXPECT_EQ(fx.s->StreamCount(), 1);
  dialGo.fire();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return far != nullptr;
  }));
  EXPECT_EQ(dialled, "origin:8080");
  EXPECT_EQ(testing::readSome(*far), "request");
  ASSERT_TRUE(far->write(asBytes("response")));
  ASSERT_TRUE(eventually([&] { return fx.peer.hasSeq(); }));
  auto frames = fx.peer.popAllSeq();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Stream, 3u);
  EXPECT_EQ(frames[0].A, 0u);  // this side's own numbering; it sends no open frame
  EXPECT_EQ(text(frames[0].P.bytes()), "response");
}

TEST(Session, ClosedIdsAreForgottenAfterFiveMinutes) {
  SessionFixture fx(false, [](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
    auto [near, far] = net::memPipe();
    far->close();  // the target answers with an immediate end
    return std::move(near);
  });
  fx.peer.receive(data(9, 1, "x"));
  fx.peer.receive(ctrlFrame(frameReset, 9));  // id 9 ends now
  fx.clock->advance(200s);
  ASSERT_TRUE(fx.peer.waitTickerRound(0));
  fx.peer.receive(seqFrame(9, 0, kindOpen, "x:1"));
  EXPECT_EQ(fx.s->StreamCount(), 0);  // still remembered: dropped

  auto rounds = fx.peer.tickerRounds();
  fx.clock->advance(101s);
  ASSERT_TRUE(fx.peer.waitTickerRound(rounds));
  EXPECT_FALSE(fx.peer.closedId(9));
  fx.peer.receive(seqFrame(9, 0, kindOpen, "x:1"));
  EXPECT_EQ(fx.s->StreamCount(), 1);  // forgotten: a new stream
}

TEST(Session, WriterAnnouncesTheWindowEvery128KiBOrWhenItsQueueRunsDry) {
  SessionFixture fx(true);
  auto sink = std::make_unique<GatedSink>();
  GatedSink* out = sink.get();
  ASSERT_TRUE(fx.s->OpenStream("t:1", std::move(sink)));
  const std::string chunk(16384, 'z');
  for (std::uint32_t q = 0; q < 9; ++q) fx.peer.receive(data(1, q, chunk));
  auto st = fx.peer.stream(1);
  auto delivered = [&] { return fx.peer.withLock([&] { return st->delivered; }); };

  out->allow(4);
  ASSERT_TRUE(eventually([&] { return delivered() == 4 * 16384; }));
  EXPECT_EQ(fx.peer.ctrlSize(), 0u);  // 64 KiB with the queue never empty

  out->allow(4);
  ASSERT_TRUE(eventually([&] { return delivered() == 8 * 16384; }));
  auto ctrl = fx.peer.takeCtrl();
  ASSERT_EQ(ctrl.size(), 1u);
  EXPECT_EQ(ctrl[0].T, frameWindow);
  EXPECT_EQ(ctrl[0].A, 131072u);

  out->allow(1);  // the last frame empties the queue
  ASSERT_TRUE(eventually([&] { return fx.peer.ctrlSize() == 1; }));
  EXPECT_EQ(fx.peer.takeCtrl()[0].A, 9u * 16384);
}

TEST(Session, TickerRepeatsTheWindowOfIdleStreams) {
  SessionFixture fx(true);
  auto app = fx.open();
  fx.peer.receive(data(1, 0, "abc"));
  EXPECT_EQ(testing::readSome(*app), "abc");
  ASSERT_TRUE(eventually([&] { return fx.peer.ctrlSize() == 1; }));  // queue ran dry
  EXPECT_EQ(fx.peer.takeCtrl()[0].A, 3u);

  // One-second rounds: an announcement older than 2 s is repeated, so every third round.
  std::vector<int> perRound;
  for (int i = 0; i < 6; ++i) {
    auto rounds = fx.peer.tickerRounds();
    fx.clock->advance(1s);
    ASSERT_TRUE(fx.peer.waitTickerRound(rounds));
    auto ctrl = fx.peer.takeCtrl();
    perRound.push_back(static_cast<int>(ctrl.size()));
    for (const Frame& f : ctrl) EXPECT_EQ(f.A, 3u);
  }
  EXPECT_EQ(perRound, (std::vector<int>{0, 0, 1, 0, 0, 1}));

  // Once the peer's fin is applied the stream's window no longer matters.
  fx.peer.receive(seqFrame(1, 1, kindFin));
  auto st = fx.peer.stream(1);
  ASSERT_TRUE(eventually([&] { return fx.peer.withLock([&] { return st->writeDone; }); }));
  for (int i = 0; i < 3; ++i) {
    auto rounds = fx.peer.tickerRounds();
    fx.clock->advance(1s);
    ASSERT_TRUE(fx.peer.waitTickerRound(rounds));
  }
  EXPECT_EQ(fx.peer.ctrlSize(), 0u);
}

TEST(Session, ResetStreamsDropsEverythingQueuedButControlFrames) {
  {
    SCOPED_TRACE("no streams");
    SessionFixture fx(true);
    fx.peer.pushRetx(data(1, 4, "again"));
    fx.peer.pushRetx(data(3, 2, "again"));
    fx.s->ResetStreams();
    EXPECT_EQ(fx.peer.retxSize(), 0u);
    EXPECT_EQ(fx.peer.readySize(), 0u);
    EXPECT_EQ(fx.peer.qBytes(), 0u);
  }
  {
    SCOPED_TRACE("two streams");
    SessionFixture fx(true);
    auto a = fx.open();
    auto b = fx.open();
    fx.peer.receive(ctrlFrame(frameReset, 77));  // unknown: remembered only
    fx.peer.pushCtrl(ctrlFrame(frameWindow, 3, 5));
    fx.s->ResetStreams();
    EXPECT_EQ(fx.s->StreamCount(), 0);
    EXPECT_EQ(fx.peer.qBytes(), 0u);
    EXPECT_FALSE(fx.peer.hasSeq());
    auto ctrl = fx.peer.takeCtrl();
    ASSERT_EQ(ctrl.size(), 1u);  // unchanged, and no reset frames
    EXPECT_EQ(ctrl[0].T, frameWindow);
    EXPECT_EQ(testing::readAll(*a), "");
    EXPECT_EQ(testing::readAll(*b), "");
  }
}

TEST(Session, ClosedSessionRefusesStreamsAndLeavesTheConnectionWithTheCaller) {
  SessionFixture fx(true);
  fx.s->Close();
  auto [local, app] = net::memPipe();
  auto st = fx.s->OpenStream("x:1", std::move(local));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Sitzung beendet");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->write(asBytes("still mine")));
}

TEST(Session, OverlongTargetIsRefused) {
  SessionFixture fx(true);
  auto [local, app] = net::memPipe();
  EXPECT_FALSE(fx.s->OpenStream(std::string(kMaxPayloadBytes + 1, 'h'), std::move(local)));
  EXPECT_NE(local, nullptr);
  EXPECT_EQ(fx.s->StreamCount(), 0);
}

// A peer may not make a stream hold more than a well-behaved sender can have outstanding.
TEST(Session, PeerBeyondTheStreamBoundsIsReset) {
  const std::string chunk(kReadChunkBytes, 'c');
  struct Case {
    std::string name;
    std::function<void(SessionTestPeer&)> send;
    bool reset;
  };
  std::vector<Case> cases = {
      {"sequence number at the limit",
       [](SessionTestPeer& p) { p.receive(data(1, kMaxSeqAhead, "x")); }, false},
      {"sequence number beyond the limit",
       [](SessionTestPeer& p) { p.receive(data(1, kMaxSeqAhead + 1, "x")); }, true},
      {"a full window plus a chunk waiting for one lost frame",
       [&](SessionTestPeer& p) {
         for (std::uint32_t q = 1; q <= 257; ++q) p.receive(data(1, q, chunk));
       },
       false},
      // Each takes a whole pooled block: twice its payload.
      {"a full window plus a chunk in frames of just over half a chunk",
       [&](SessionTestPeer& p) {
         const std::string half(kReadChunkBytes / 2 + 1, 'h');
         const auto n = (kStreamWindowBytes + kReadChunkBytes) / half.size();
         for (std::uint32_t q = 1; q <= n; ++q) p.receive(data(1, q, half));
       },
       false},
      {"a full window in as many frames as a sender keeps outstanding",
       [&](SessionTestPeer& p) {
         const std::string piece(kStreamWindowBytes / kMaxSendFrames, 'p');
         for (std::uint32_t q = 1; q <= kMaxSendFrames; ++q) p.receive(data(1, q, piece));
       },
       false},
      {"chunks beyond the cost a stream may hold",
       [&](SessionTestPeer& p) {
         const auto n = kMaxHeldBytes / frameCostBytes(data(1, 1, chunk)) + 1;
         for (std::uint32_t q = 1; q <= n; ++q) p.receive(data(1, q, chunk));
       },
       true},
      {"one-byte frames up to the count a stream holds",
       [&](SessionTestPeer& p) {
         for (std::uint32_t q = 1; q <= kMaxHeldFrames; ++q) p.receive(data(1, q, "x"));
       },
       false},
      {"one-byte frames beyond the count a stream holds",
       [&](SessionTestPeer& p) {
         for (std::uint32_t q = 1; q <= kMaxHeldFrames + 1; ++q) p.receive(data(1, q, "x"));
       },
       true},
      {"four empty frames",
       [](SessionTestPeer& p) {
         for (std::uint32_t q = 1; q <= 4; ++q) p.receive(seqFrame(1, q, 3));
       },
       false},
      {"five empty frames",
       [](SessionTestPeer& p) {
         for (std::uint32_t q = 1; q <= 5; ++q) p.receive(seqFrame(1, q, 3));
       },
       true},
      {"window announcing bytes never sent",
       [](SessionTestPeer& p) { p.receive(ctrlFrame(frameWindow, 1, 1)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fx(true);
    auto app = fx.open();
    c.send(fx.peer);
    EXPECT_EQ(fx.peer.stream(1) == nullptr, c.reset);
    EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), c.reset ? 1 : 0);
    if (!c.reset) {
      auto st = fx.peer.stream(1);
      EXPECT_LE(fx.peer.withLock([&] { return st->heldBytes; }), kMaxHeldBytes);
    }
  }
}

// Small frames hold far more memory than their payload: every frame held or queued is
// charged its payload's storage and kFrameOverheadBytes, against the stream's and the
// session's budgets.
TEST(Session, EveryHeldFrameIsChargedItsCost) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, kReadChunkBytes}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'p');
    const std::uint64_t cost = frameCostBytes(data(1, 1, payload));
    EXPECT_GE(cost, size + kFrameOverheadBytes);
    auto clock = std::make_shared<ManualClock>();
    auto s = Session::NewSession(false, sid(1), {.clock = clock, .maxHeldBytes = 4 * cost});
    SessionTestPeer peer(*s);
    // Behind the missing open frame: all of them are held.
    for (std::uint32_t q = 1; q <= 4; ++q) peer.receive(data(1, q, payload));
    EXPECT_EQ(s->HeldBytes(), 4 * cost);
    ASSERT_NE(peer.stream(1), nullptr);
    peer.receive(data(1, 5, payload));  // one frame beyond the session's budget
    EXPECT_EQ(peer.stream(1), nullptr);
    EXPECT_EQ(s->HeldBytes(), 0u);
    closeAndWait(s);
  }
}

TEST(Session, QueuedFramesAreChargedTheirCost) {
  auto clock = std::make_shared<ManualClock>();
  const std::uint64_t oneByte = 1 + kFrameOverheadBytes;
  auto s = Session::NewSession(true, sid(1), {.clock = clock, .maxQueuedBytes = 8 * oneByte});
  SessionTestPeer peer(*s);
  auto src = std::make_unique<ChunkSource>(1);
  ChunkSource* source = src.get();
  ASSERT_TRUE(s->OpenStream("t:1", std::move(src)));
  // The open frame and seven one-byte frames reach the budget; the reader holds its 8th read.
  ASSERT_TRUE(eventually([&] { return source->reads() == 8; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->reads(), 8);
  EXPECT_EQ(s->QueuedBytes(), (3 + kFrameOverheadBytes) + 7 * oneByte);
  EXPECT_EQ(peer.qBytes(), (kFrameHeaderBytes + 3) + 7 * (kFrameHeaderBytes + 1));  // the wire's
  closeAndWait(s);
}

// The reader of a stream stops at kMaxSendFrames data frames the peer has not reported
// delivered, whatever their size, and goes on as window frames report them.
TEST(Session, SenderKeepsAtMostMaxSendFramesOutstanding) {
  SessionFixture fx(true);
  auto src = std::make_unique<ChunkSource>(1);
  ChunkSource* source = src.get();
  ASSERT_TRUE(fx.s->OpenStream("t:1", std::move(src)));
  auto st = fx.peer.stream(1);
  auto sent = [&] { return fx.peer.withLock([&] { return st->sentBytes; }); };
  ASSERT_TRUE(eventually([&] { return source->reads() == kMaxSendFrames + 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->reads(), kMaxSendFrames + 1);
  EXPECT_EQ(sent(), kMaxSendFrames);
  fx.peer.receive(ctrlFrame(frameWindow, 1, 10));  // ten frames delivered
  ASSERT_TRUE(eventually([&] { return sent() == kMaxSendFrames + 10; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent(), kMaxSendFrames + 10);
}

// A sender of one-byte frames whose receiver writes nothing out stops before the receiver's
// limits, and both go on once the target takes data.
TEST(Session, ASenderOfOneByteFramesNeverTripsTheReceiversLimits) {
  std::mutex mu;
  GatedSink* sink = nullptr;  // guarded by mu
  auto client = Session::NewSession(true, sid(4));
  auto server = Session::NewSession(
      false, sid(4), {.Dial = [&](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
        auto c = std::make_unique<GatedSink>();
        std::lock_guard lock(mu);
        sink = c.get();
        return c;
      }});
  {
    SessionTestPeer::Pump up(*client, *server), down(*server, *client);
    ASSERT_TRUE(client->OpenStream("t:1", std::make_unique<ChunkSource>(1)));
    SessionTestPeer serverPeer(*server);
    auto held = [&] {
      auto st = serverPeer.stream(1);
      return st ? serverPeer.withLock([&] { return st->heldFrames; }) : 0;
    };
    ASSERT_TRUE(eventually([&] { return held() == kMaxSendFrames; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(held(), kMaxSendFrames);
    {
      std::lock_guard lock(mu);
      sink->allow(3 * kMaxSendFrames);
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return sink->writes() == 3 * kMaxSendFrames;
    }));
    EXPECT_EQ(client->StreamCount(), 1);
    EXPECT_EQ(server->StreamCount(), 1);
  }
  closeAndWait(client);
  closeAndWait(server);
}

// Frames written out no longer count; frames in order but not yet written do.
TEST(Session, FramesInOrderButNotWrittenCountAsHeld) {
  SessionFixture fx(true);
  auto sink = std::make_unique<GatedSink>();
  GatedSink* out = sink.get();
  ASSERT_TRUE(fx.s->OpenStream("t:1", std::move(sink)));
  for (std::uint32_t q = 0; q < kMaxHeldFrames; ++q) fx.peer.receive(data(1, q, "x"));
  ASSERT_NE(fx.peer.stream(1), nullptr);
  out->allow(10);
  ASSERT_TRUE(eventually([&] { return out->writes() == 10; }));
  auto st = fx.peer.stream(1);
  ASSERT_TRUE(eventually(
      [&] { return fx.peer.withLock([&] { return st->heldFrames == kMaxHeldFrames - 10; }); }));
  for (std::uint32_t q = kMaxHeldFrames; q < kMaxHeldFrames + 10; ++q) {
    fx.peer.receive(data(1, q, "x"));
  }
  EXPECT_NE(fx.peer.stream(1), nullptr);
  fx.peer.receive(data(1, kMaxHeldFrames + 10, "x"));  // one more than the stream holds
  EXPECT_EQ(fx.peer.stream(1), nullptr);
  EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), 1);
}

// A gap (frames held behind a missing sequence number) resets its stream once it has been
// open for more than kMaxGapAge; the missing frame coming starts the clock again for the next.
TEST(Session, GapOpenTooLongResetsTheStream) {
  struct Case {
    std::string name;
    std::map<int, std::vector<std::uint32_t>> arrivals;  // second -> sequence numbers
    int resetAt;                                         // second of the reset; 0: none by 60
  };
  std::vector<Case> cases = {
      {"a gap that stays open", {{0, {1}}}, 31},
      {"a gap that closes", {{0, {1}}, {20, {0}}}, 0},
      {"a gap that moves on", {{0, {1, 3}}, {20, {0}}}, 51},
      {"frames in order", {{0, {0, 1, 2}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fx(true);
    auto app = fx.open();
    int resetAt = 0;
    for (int second = 0; second <= 60 && resetAt == 0; ++second) {
      if (second > 0) {
        auto rounds = fx.peer.tickerRounds();
        fx.clock->advance(1s);
        ASSERT_TRUE(fx.peer.waitTickerRound(rounds));
      }
      if (fx.peer.stream(1) == nullptr) {
        resetAt = second;
        break;
      }
      if (auto it = c.arrivals.find(second); it != c.arrivals.end()) {
        for (std::uint32_t q : it->second) fx.peer.receive(data(1, q, "d"));
      }
    }
    EXPECT_EQ(resetAt, c.resetAt);
    EXPECT_EQ(countType(fx.peer.takeCtrl(), frameReset), c.resetAt > 0 ? 1 : 0);
  }
}

// A dial hook whose dials wait until the test lets each return (with an error).
class HeldDials {
 public:
  DialFn hook() {
    return [this](std::string_view target) -> Result<std::unique_ptr<net::Conn>> {
      std::unique_lock lock(mu_);
      started_.emplace_back(target);
      cv_.notify_all();
      cv_.wait(lock, [&] { return all_ || released_.contains(std::string(target)); });
      return fail("refused");
    };
  }
  void release(const std::string& target) {
    std::lock_guard lock(mu_);
    released_.insert(target);
    cv_.notify_all();
  }
  // Every dial returns from now on. A test calls it before its sessions go.
  void releaseAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  // Targets in the order their dials began.
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool waitStarted(std::size_t n) {
    return eventually([&] { return started().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;  // guarded by mu_
  std::set<std::string> released_;    // guarded by mu_
  bool all_ = false;                  // guarded by mu_
};

TEST(Session, AResetStreamKeepsItsPlaceUntilItsDialReturns) {
  struct Case {
    std::string name;
    std::function<void(SessionTestPeer&, Session&)> end;
  };
  std::vector<Case> cases = {
      {"reset by the peer",
       [](SessionTestPeer& p, Session&) { p.receive(ctrlFrame(frameReset, 1)); }},
      {"every stream reset", [](SessionTestPeer&, Session& s) { s.ResetStreams(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDials dials;
    auto clock = std::make_shared<ManualClock>();
    auto streams = std::make_shared<StreamBudget>(10);
    auto dialBudget = std::make_shared<DialBudget>(10);
    auto s = Session::NewSession(false, sid(1),
                                 {.clock = clock,
                                  .Dial = dials.hook(),
                                  .maxStreams = 2,
                                  .sharedStreams = streams,
                                  .maxDials = 8,
                                  .sharedDials = dialBudget});
    SessionTestPeer peer(*s);
    peer.receive(seqFrame(1, 0, kindOpen, "a:1"));
    ASSERT_TRUE(dials.waitStarted(1));
    c.end(peer, *s);
    EXPECT_EQ(peer.stream(1), nullptr);
    EXPECT_TRUE(peer.closedId(1));
    EXPECT_EQ(s->StreamCount(), 1);
    EXPECT_EQ(streams->used(), 1);
    EXPECT_EQ(dialBudget->used(), 1);
    // Its place still counts: of two more streams one fits.
    peer.receive(data(3, 1, "x"));
    peer.receive(data(5, 1, "x"));
    EXPECT_NE(peer.stream(3), nullptr);
    EXPECT_EQ(peer.stream(5), nullptr);
    dials.release("a:1");
    ASSERT_TRUE(eventually([&] { return dialBudget->used() == 0; }));
    EXPECT_TRUE(eventually([&] { return s->StreamCount() == 1 && streams->used() == 1; }));
    peer.receive(data(5, 1, "x"));
    EXPECT_NE(peer.stream(5), nullptr);
    dials.releaseAll();
    closeAndWait(s);
    EXPECT_EQ(streams->used(), 0);
  }
}

TEST(Session, OpensBeyondTheSessionsDialCapWaitInOrderWithoutATask) {
  HeldDials dials;
  auto clock = std::make_shared<ManualClock>();
  auto s =
      Session::NewSession(false, sid(1), {.clock = clock, .Dial = dials.hook(), .maxDials = 2});
  SessionTestPeer peer(*s);
  const long tasksBefore = runningTaskCount();
  const std::vector<std::pair<std::uint32_t, std::string>> opens = {
      {1, "a:1"}, {3, "b:1"}, {5, "c:1"}, {7, "d:1"}};
  for (const auto& [id, target] : opens) peer.receive(seqFrame(id, 0, kindOpen, target));
  ASSERT_TRUE(dials.waitStarted(2));
  // The first two dials run in tasks of their own, which may call the hook in either order.
  auto firstTwo = dials.started();
  std::sort(firstTwo.begin(), firstTwo.end());
  EXPECT_EQ(firstTwo, (std::vector<std::string>{"a:1", "b:1"}));
  // The waiting opens have no task: only the two dials run (tasks that end meanwhile only
  // lower the count).
  EXPECT_LE(runningTaskCount(), tasksBefore + 2);
  auto c = peer.stream(5), d = peer.stream(7);
  peer.withLock([&] {
    EXPECT_TRUE(c->dialQueued && !c->dialing);
    EXPECT_TRUE(d->dialQueued && !d->dialing);
  });
  peer.receive(ctrlFrame(frameReset, 5));  // leaves the queue
  EXPECT_EQ(peer.stream(5), nullptr);
  EXPECT_EQ(s->StreamCount(), 3);
  dials.release("b:1");
  ASSERT_TRUE(dials.waitStarted(3));
  ASSERT_EQ(dials.started().size(), 3u);
  EXPECT_EQ(dials.started()[2], "d:1");  // c:1 left the queue before its turn
  dials.release("a:1");
  dials.release("d:1");
  EXPECT_TRUE(eventually([&] { return s->StreamCount() == 0; }));
  EXPECT_EQ(dials.started().size(), 3u);
  dials.releaseAll();
  closeAndWait(s);
}

TEST(Session, OpensBeyondTheProcesssDialCapAreResetAndReported) {
  HeldDials dials;
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<DialBudget>(1);
  std::mutex mu;
  std::vector<std::string> reports;  // guarded by mu
  auto report = [&](std::string_view line) {
    std::lock_guard lock(mu);
    reports.emplace_back(line);
  };
  auto reported = [&] {
    std::lock_guard lock(mu);
    return reports;
  };
  auto a = Session::NewSession(false, sid(1),
                               {.clock = clock, .Dial = dials.hook(), .sharedDials = budget});
  auto b = Session::NewSession(
      false, sid(2),
      {.clock = clock, .Dial = dials.hook(), .sharedDials = budget, .report = report});
  SessionTestPeer pa(*a), pb(*b);
  pa.receive(seqFrame(1, 0, kindOpen, "a:1"));
  ASSERT_TRUE(dials.waitStarted(1));
  pb.receive(seqFrame(1, 0, kindOpen, "b:1"));
  pb.receive(seqFrame(3, 0, kindOpen, "b:3"));
  EXPECT_EQ(b->StreamCount(), 0);
  EXPECT_EQ(countType(pb.takeCtrl(), frameReset), 2);
  // One line per ticker period; the next one counts what it held back.
  EXPECT_EQ(reported(),
            (std::vector<std::string>{"stream reset: 1 dials under way in all sessions"}));
  auto rounds = pb.tickerRounds();
  clock->advance(kTickerPeriod);
  ASSERT_TRUE(pb.waitTickerRound(rounds));
  EXPECT_EQ(reported().back(), "1 more streams reset: 1 dials under way in all sessions");
  dials.release("a:1");
  ASSERT_TRUE(eventually([&] { return budget->used() == 0; }));
  pb.receive(seqFrame(5, 0, kindOpen, "b:5"));
  EXPECT_TRUE(dials.waitStarted(2));
  EXPECT_EQ(dials.started().back(), "b:5");
  dials.releaseAll();
  closeAndWait(a);
  closeAndWait(b);
  EXPECT_EQ(budget->used(), 0);
}

// Two sessions joined by a pump in each direction carry echoed streams byte-exact.
TEST(Session, TwoSessionsCarryManyStreamsEndToEnd) {
  auto client = Session::NewSession(true, sid(2));
  auto server = Session::NewSession(false, sid(2), {.Dial = testing::echoDial});
  {
    SessionTestPeer::Pump up(*client, *server), down(*server, *client);
    EXPECT_EQ(testing::echoStreams(*client, 8, 300000), 8);
    EXPECT_TRUE(eventually([&] { return client->StreamCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return server->StreamCount() == 0; }));
  }
  closeAndWait(client);
  closeAndWait(server);
}

}  // namespace
}  // namespace lumacord::mux
