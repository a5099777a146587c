// A client session and an accepting session joined by real tunnels over loopback TCP (and
// TLS), carrying many echoed streams byte-exact while tunnels die, come and go silent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "echo.h"
#include "loopback_link.h"
#include "mux/session.h"
#include "net/copy.h"
#include "net/mem_pipe.h"
#include "session_peer.h"
#include "test_conns.h"
#include "util/random.h"

namespace lumacord::mux {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LoopbackLink;
using testing::Transport;
using testing::TunnelPair;

#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kScale = 4;  // ThreadSanitizer runs everything about ten times slower
#else
constexpr std::size_t kScale = 1;
#endif

struct Bonded {
  explicit Bonded(Transport transport) : link(transport) {
    SessionId id = {};
    auto random = randomBytes(id.size());
    std::copy(random.begin(), random.end(), id.begin());
    client = Session::NewSession(true, id);
    server = Session::NewSession(false, id, {.Dial = testing::echoDial});
  }
  ~Bonded() {
    closeAndWait(client);
    closeAndWait(server);
  }
  TunnelPair connect(const std::string& name, const std::string& via = {}) {
    auto t = link.connect(*client, *server, name, via);
    EXPECT_TRUE(t) << (t ? "" : t.error().text);
    return t ? *t : TunnelPair{};
  }

  int echoStreams(
      int n, std::size_t minBytes, const std::function<bool()>& more = [] { return false; }) {
    return testing::echoStreams(*client, n, minBytes, more);
  }

  LoopbackLink link;
  std::shared_ptr<Session> client, server;
};

TEST(Integration, StreamsSurviveTunnelsKilledAndAddedAtRandom) {
  Bonded b(Transport::kTcp);
  std::vector<TunnelPair> live;
  for (int i = 0; i < 3; ++i) live.push_back(b.connect("lo#" + std::to_string(i)));

  std::atomic<bool> done = false;
  std::atomic<int> kills = 0;
  std::thread chaos([&] {
    std::mt19937 rng(12345);
    int next = 3;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 200));
      std::erase_if(live, [](const TunnelPair& t) { return t.client->Done().fired(); });
      if (live.size() > 2 || rng() % 2 == 0) {
        auto& victim = live[rng() % live.size()];
        // Either end may notice first.
        (rng() % 2 ? victim.client : victim.server)->Kill(Error("chaos"));
        ++kills;
      }
      while (live.size() < 2 || (live.size() < 4 && rng() % 2 == 0)) {
        live.push_back(b.connect("lo#" + std::to_string(next++)));
      }
    }
  });
  // The streams run until the tunnels have been killed a few times over.
  int intact = b.echoStreams(24, (1 << 20) / kScale, [&] { return kills < 8; });
  done = true;
  chaos.join();
  EXPECT_EQ(intact, 24);
  EXPECT_GE(kills, 8);
  EXPECT_TRUE(eventually([&] { return b.client->StreamCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return b.server->StreamCount() == 0; }));
}

// A TCP forwarder in front of one tunnel that can swallow everything without closing, hold
// everything for a while (a stutter: nothing lost), and delay each chunk it forwards.
class Forwarder {
 public:
  explicit Forwarder(std::string target, std::chrono::milliseconds delay = 0ms)
      : target_(std::move(target)), delay_(delay) {
    listener_ = std::move(*net::Listener::listen("127.0.0.1:0"));
    accept_ = std::thread([this] {
      auto in = listener_->accept();
      if (!in) return;
      auto out = net::dialTcp(target_);
      if (!out) return;
      in_ = std::move(*in);
      out_ = std::move(*out);
      ready_.fire();
      std::thread back([this] { pump(*out_, *in_); });
      pump(*in_, *out_);
      back.join();
    });
  }
  ~Forwarder() {
    listener_->close();
    ready_.waitFor(1s);
    if (in_) in_->close();
    if (out_) out_->close();
    accept_.join();
  }
  std::string address() const { return listener_->address(); }
  void blackhole() { hole_ = true; }
  void pause(bool paused) { paused_ = paused; }

 private:
  void pump(net::Conn& from, net::Conn& to) {
    std::uint8_t buf[16384];
    for (;;) {
      auto n = from.read(buf);
      if (!n || *n == 0) return;
      if (hole_) continue;  // read and dropped: nothing arrives, nothing closes
      while (paused_ && !hole_) std::this_thread::sleep_for(1ms);
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      if (!to.write({buf, *n})) return;
    }
  }
  std::string target_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<net::TcpConn> in_, out_;  // set before ready_ fires
  Event ready_;
  const std::chrono::milliseconds delay_;
  std::atomic<bool> hole_ = false;
  std::atomic<bool> paused_ = false;
  std::thread accept_;
};

TEST(Integration, BlackholedTunnelStallsAndItsDataMovesOn) {
  Bonded b(Transport::kTcp);
  Forwarder fwd(b.link.address());
  b.connect("lo#0");
  b.connect("lo#1");
  auto hole = b.connect("hole#0", fwd.address());

  auto start = std::chrono::steady_clock::now();
  std::thread blackholer([&] {
    // Once data flows over the tunnel, it goes silent in both directions.
    eventually([&] {
      for (const auto& s : b.client->Stats()) {
        if (s.Name == "hole#0" && s.TxPayload > 0) return true;
      }
      return false;
    });
    fwd.blackhole();
  });
  int intact = b.echoStreams(8, (4 << 20) / kScale);
  blackholer.join();
  EXPECT_EQ(intact, 8);
  // Carried by the other tunnels, long before the silent one's read timeout could end it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTunnelReadTimeout);
  int stalls = 0;
  for (const auto& s : b.client->Stats()) {
    if (s.Name == "hole#0") stalls += s.Stalls;
  }
  for (const auto& s : b.server->Stats()) {
    if (s.Name == "hole#0") stalls += s.Stalls;
  }
  EXPECT_GE(stalls, 1);
}

std::uint64_t txPayloadOf(Session& s, const std::string& link) {
  std::uint64_t n = 0;
  for (const auto& st : s.Stats()) {
    if (linkOfTunnel(st.Name) == link) n += st.TxPayload;
  }
  return n;
}

// A standby link carries nothing while the normal link carries, everything once the normal
// link's tunnel is blackholed (the stall rule moves its data), and nothing again once a
// tunnel of the normal link is back.
TEST(Integration, AStandbyLinkStepsInOnlyWhileTheNormalLinkIsGone) {
  Bonded b(Transport::kTcp);
  for (auto* s : {b.client.get(), b.server.get()}) s->setLinkStandby("spare", true);
  Forwarder fwd(b.link.address());
  auto main = b.connect("main#0", fwd.address());
  b.connect("spare#0");
  EXPECT_EQ(b.echoStreams(4, (256 << 10) / kScale), 4);
  EXPECT_GT(txPayloadOf(*b.client, "main"), 0u);
  EXPECT_EQ(txPayloadOf(*b.client, "spare"), 0u);
  EXPECT_EQ(txPayloadOf(*b.server, "spare"), 0u);

  fwd.blackhole();
  EXPECT_EQ(b.echoStreams(4, (256 << 10) / kScale), 4);
  EXPECT_GT(txPayloadOf(*b.client, "spare"), 0u);
  EXPECT_GT(txPayloadOf(*b.server, "spare"), 0u);

  main.client->Kill(Error("replaced"));
  main.server->Kill(Error("replaced"));
  b.connect("main#1");
  const std::uint64_t clientBefore = txPayloadOf(*b.client, "spare");
  const std::uint64_t serverBefore = txPayloadOf(*b.server, "spare");
  EXPECT_EQ(b.echoStreams(4, (256 << 10) / kScale), 4);
  EXPECT_EQ(txPayloadOf(*b.client, "spare"), clientBefore);
  EXPECT_EQ(txPayloadOf(*b.server, "spare"), serverBefore);
}

TunnelStat statOf(Session& s, const std::string& name) {
  for (const auto& st : s.Stats()) {
    if (st.Name == name) return st;
  }
  return TunnelStat{};
}

std::uint64_t dupRx(Session& s) {
  std::uint64_t n = 0;
  for (const auto& st : s.Stats()) n += st.DupRxPayload;
  return n;
}
std::uint64_t dupTx(Session& s) {
  std::uint64_t n = 0;
  for (const auto& st : s.Stats()) n += st.DupTxPayload;
  return n;
}

// Both links stutter (everything on them waits for a while, nothing is lost): for the streams
// after it, each side sends their quick frames on both links' lanes, whichever link takes
// them. The receivers keep the first copy and drop the second, every stream is byte-exact, and
// nothing stays held.
TEST(Integration, AStutteringLinksQuickFramesAlsoGoOnTheNextLink) {
  Bonded b(Transport::kTcp);
  Forwarder one(b.link.address()), two(b.link.address());
  b.connect("one#0", one.address());
  b.connect("two#0", two.address());
  EXPECT_EQ(b.echoStreams(4, (64 << 10) / kScale), 4);
  std::vector<Session*> sides = {b.client.get(), b.server.get()};
  auto every = [&](const std::function<bool(const TunnelStat&)>& pred) {
    for (Session* s : sides) {
      for (const char* name : {"one#0", "two#0"}) {
        if (!pred(statOf(*s, name))) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(every([](const TunnelStat& st) { return !st.Stuttering; }));

  // A stutter while both sides have data out on both links: until each side has seen it on
  // both (acknowledgements that stand still).
  std::atomic<bool> stuttered = false;
  std::thread bulk(
      [&] { EXPECT_EQ(b.echoStreams(4, (2 << 20) / kScale, [&] { return !stuttered; }), 4); });
  ASSERT_TRUE(eventually(
      [&] { return every([](const TunnelStat& st) { return st.TxPayload > (256u << 10); }); }));
  one.pause(true);
  two.pause(true);
  const bool seen = eventually([&] { return every([](const auto& st) { return st.Stuttering; }); });
  one.pause(false);
  two.pause(false);
  stuttered = true;
  bulk.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(eventually([&] { return every([](const auto& st) { return !st.Stalled; }); }));

  const std::uint64_t clientCopies = dupTx(*b.client), serverCopies = dupTx(*b.server);
  // One after another, as short exchanges come (at once they would pass the copies' cap).
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.echoStreams(1, 32 << 10), 1);
  // Both directions' first bytes (32 KiB each way per stream) went twice, and each receiver
  // dropped the copies of what it had already.
  EXPECT_EQ(dupTx(*b.client) - clientCopies, 8u * (32 << 10));
  EXPECT_EQ(dupTx(*b.server) - serverCopies, 8u * (32 << 10));
  EXPECT_TRUE(eventually([&] { return dupRx(*b.server) >= dupTx(*b.client); }));
  EXPECT_TRUE(eventually([&] { return dupRx(*b.client) >= dupTx(*b.server); }));
  EXPECT_TRUE(eventually([&] { return b.client->StreamCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return b.server->StreamCount() == 0; }));
  EXPECT_EQ(b.client->HeldBytes(), 0u);
  EXPECT_EQ(b.server->HeldBytes(), 0u);
}

TEST(Integration, TlsTunnelsCarryStreams) {
  Bonded b(Transport::kTls);
  b.connect("lo#0");
  b.connect("lo#1");
  EXPECT_EQ(b.echoStreams(6, (1 << 20) / kScale), 6);
  auto stats = b.client->Stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_GT(stats[0].TxPayload + stats[1].TxPayload, 0u);
}

}  // namespace
}  // namespace lumacord::mux
