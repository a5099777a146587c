// lumacord-server against hostile peers that hold its join code, or only reach its port: one
// row per attack, each asserting the bound the relay keeps and that it goes on serving a
// well-behaved client. The relay runs as its users run it, without -allow-dest.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "e2e/hostile_client.h"
#include "e2e/linkemu_process.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "mux/session.h"
#include "net/mem_pipe.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;

// A sanitized relay keeps freed memory in quarantine (256 MiB by default), so its resident size
// says nothing about what the relay itself holds; there the memory rows check only that the
// relay survives the attack and goes on serving.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsTheRelays = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeIsTheRelays = false;
#else
constexpr bool kResidentSizeIsTheRelays = true;
#endif
#else
constexpr bool kResidentSizeIsTheRelays = true;
#endif

class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    relay_ = RelayProcess::start({.serveArgs = {}});
    ASSERT_TRUE(relay_);
    ns_ = std::make_unique<InNetnsOf>(relay_->pid());
    ASSERT_TRUE(ns_->ok());
    server_.host = relay_->code().host;
    server_.port = relay_->code().port;
    server_.key = relay_->code().key;
    server_.pin = relay_->code().pin;
  }
  void TearDown() override { ns_.reset(); }

  Result<std::unique_ptr<net::Conn>> tunnel(const mux::SessionId& id,
                                            const std::string& source = "127.0.0.1",
                                            const std::string& name = "t") {
    return hostileTunnel(server_, relay_->address(), id, source, name);
  }
  Result<std::unique_ptr<net::TcpConn>> tcpFrom(const std::string& source) {
    return net::dialTcp(relay_->address(), {.timeout = 5s, .control = bindTo(source)});
  }

  // A client that keeps to the protocol, from its own address: a new session, one tunnel, a
  // download of 1 MiB from the relay's speed-test source.
  bool wellBehavedClientServed() {
    auto session = mux::Session::NewSession(true, freshSessionId());
    auto conn = tunnel(session->ID, "127.0.0.2", "good");
    if (!conn) {
      ADD_FAILURE() << "well-behaved client: " << conn.error().text;
      session->Close();
      return false;
    }
    session->AddTunnel(std::move(*conn), "good");
    auto [local, app] = net::memPipe();
    bool ok = static_cast<bool>(session->OpenStream("lumacord:down", std::move(local)));
    std::size_t got = 0;
    std::uint8_t buf[65536];
    app->setReadDeadline(net::deadlineIn(30s));
    while (ok && got < (1u << 20)) {
      auto r = app->read(buf);
      ok = r && *r > 0;
      if (ok) got += *r;
    }
    session->Close();
    return ok;
  }

  long threads() const { return procStatus(relay_->pid(), "Threads"); }
  long rssKiB() const { return procStatus(relay_->pid(), "VmRSS"); }
  int logCount(const std::string& text) const {
    std::string log = relay_->errorOutput();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<InNetnsOf> ns_;
  core::ServerCfg server_;
};

TEST_F(HostileE2E, FramesForNewIdsWithoutAnOpenStartNoThreads) {
  long before = threads();
  auto conn = tunnel(freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  const std::string payload(100, 'x');
  ASSERT_TRUE(sendFrames(**conn, 3000, [&](std::size_t i) {
    return seq(static_cast<std::uint32_t>(2 * i + 1), 1, mux::kindData, payload);
  }));
  ASSERT_TRUE(relayCaughtUp(**conn, 4242));
  // The tunnel's three tasks and not one per stream.
  EXPECT_LE(threads(), before + 10);
  EXPECT_TRUE(wellBehavedClientServed());
}

TEST_F(HostileE2E, OpensBeyondTheStreamBudgetAreReset) {
  long before = threads();
  auto conn = tunnel(freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  // Each stream to the upload sink holds its writer and reader tasks until it ends.
  ASSERT_TRUE(sendFrames(**conn, 3000, [&](std::size_t i) {
    return seq(static_cast<std::uint32_t>(2 * i + 1), 0, mux::kindOpen, "lumacord:up");
  }));
  ASSERT_TRUE(relayCaughtUp(**conn, 4242));
  const long perSessionStreams = 512;  // the relay's streams per session
  // Room for tasks that are ending (a dial's, a reset stream's) on a busy machine; a relay
  // that gave every open its tasks would have 6,000.
  EXPECT_LE(threads(), before + 2 * perSessionStreams + 100);
  EXPECT_TRUE(wellBehavedClientServed());
}

TEST_F(HostileE2E, ResetsForUnknownIdsAreNotRemembered) {
  auto conn = tunnel(freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(relayCaughtUp(**conn, 1));
  long before = rssKiB();
  // 2 million ids: remembered, they would take well over 64 MiB.
  ASSERT_TRUE(sendFrames(**conn, 2'000'000, [](std::size_t i) {
    return mux::Frame{mux::frameReset, 0, static_cast<std::uint32_t>(2 * i + 1), 0, {}};
  }));
  ASSERT_TRUE(relayCaughtUp(**conn, 2));
  if (kResidentSizeIsTheRelays) EXPECT_LE(rssKiB() - before, 16 * 1024);
  EXPECT_TRUE(wellBehavedClientServed());
}

TEST_F(HostileE2E, PingFloodWhileTheReaderStallsQueuesOnePong) {
  auto conn = tunnel(freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  long before = rssKiB();
  // 2 million pings, 32 MB, and nothing read: the relay's writer blocks on a full socket.
  ASSERT_TRUE(sendFrames(**conn, 2'000'000, [](std::size_t i) {
    return mux::Frame{mux::framePing, 0, 0, i, {}};
  }));
  // The flood is handled once the relay's reader is through it: a well-behaved client's
  // own answers come after all of it on the relay's side.
  EXPECT_TRUE(wellBehavedClientServed());
  if (kResidentSizeIsTheRelays) EXPECT_LE(rssKiB() - before, 32 * 1024);
}

TEST_F(HostileE2E, SilentConnectionsDoNotKeepARealClientOut) {
  std::vector<std::unique_ptr<net::TcpConn>> silent;
  // 128 from one address (only 8 are held), then 8 each from 16 more addresses, which fill
  // every place for pending handshakes.
  for (int i = 0; i < 128; ++i) {
    if (auto c = tcpFrom("127.0.0.1")) silent.push_back(std::move(*c));
  }
  for (int a = 1; a <= 16; ++a) {
    for (int i = 0; i < 8; ++i) {
      if (auto c = tcpFrom("127.0.1." + std::to_string(a))) silent.push_back(std::move(*c));
    }
  }
  EXPECT_TRUE(wellBehavedClientServed());
}

// Silent connections churned from many addresses keep every place for handshakes taken and
// evict each other; a client whose every round trip takes 0.4 s (a phone link) still gets
// through TLS and its hello, each time, because it holds one place while each churning
// address holds more. The churn is bounded in count and time and stops by itself.
TEST_F(HostileE2E, ChurnFromManyAddressesDoesNotKeepASlowClientOut) {
  auto emu = LinkEmuProcess::start(
      {relay_->address(), {"phone,rtt=400ms"}, {}, joinNetnsWrap(relay_->pid())});
  ASSERT_TRUE(emu);
  const std::string phone = emu->address("phone");

  constexpr int kAddresses = 64;
  constexpr auto kEvery = std::chrono::microseconds(2500);  // 400 a second
  constexpr auto kHold = 2s;                                // then the churner closes it
  constexpr int kMaxConnections = 24000;                    // 60 s at most
  std::atomic<bool> stop = false;
  std::atomic<int> made = 0;
  std::thread churn([&] {  // in the relay's namespace, as this thread is
    std::deque<std::pair<SteadyTime, std::unique_ptr<net::TcpConn>>> held;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kMaxConnections && !stop; ++i) {
      std::this_thread::sleep_until(next);
      next += kEvery;
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().first <= now) held.pop_front();
      auto c = net::dialTcp(
          relay_->address(),
          {.timeout = 5s, .control = bindTo("127.0.2." + std::to_string(i % kAddresses + 1))});
      if (c) held.emplace_back(now + kHold, std::move(*c));
      ++made;
    }
  });
  // Every place is taken well before the first try: 128 places, 400 newcomers a second.
  for (int i = 0; i < 20000 && made < 400; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(made, 400);

  int admitted = 0;
  for (int t = 0; t < 3; ++t) {
    auto conn =
        hostileTunnel(server_, phone, freshSessionId(), "127.0.0.2", "phone#" + std::to_string(t));
    if (conn) {
      ++admitted;
      (*conn)->close();
    } else {
      ADD_FAILURE() << "try " << t << ": " << conn.error().text;
    }
  }
  int churned = made;
  stop = true;
  churn.join();
  EXPECT_EQ(admitted, 3) << "after " << churned << " churned connections";
  // The churn's failed handshakes are summed up once a minute, never a line each.
  EXPECT_EQ(relay_->errorOutput().find("handshake with"), std::string::npos);
  EXPECT_TRUE(wellBehavedClientServed());
}

TEST_F(HostileE2E, HostNetworksAreRefusedAsDestinations) {
  auto v4 = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(v4);
  auto v6 = net::Listener::listen("[::1]:0");
  ASSERT_TRUE(v6) << v6.error().text;
  std::atomic<int> accepted = 0;
  std::vector<std::thread> acceptors;
  for (auto* l : {v4->get(), v6->get()}) {
    acceptors.emplace_back([l, &accepted] {
      while (l->accept()) ++accepted;
    });
  }
  std::string p4 = std::to_string((*v4)->port()), p6 = std::to_string((*v6)->port());
  struct Case {
    std::string target;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + p4, "loopback address"},
      {"[::1]:" + p6, "loopback address"},
      {"169.254.169.254:80", "link-local address"},
      {"10.0.0.1:80", "private address"},
      {":" + p4, "empty host"},
      {"localhost:" + p4, "loopback address"},
  };
  auto session = mux::Session::NewSession(true, freshSessionId());
  auto conn = tunnel(session->ID, "127.0.0.2");
  ASSERT_TRUE(conn) << conn.error().text;
  session->AddTunnel(std::move(*conn), "t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    int refusals = logCount("refused: " + c.reason);
    auto [local, app] = net::memPipe();
    ASSERT_TRUE(session->OpenStream(c.target, std::move(local)));
    std::uint8_t buf[64];
    app->setReadDeadline(net::deadlineIn(20s));
    auto r = app->read(buf);  // the reset closes the local end
    EXPECT_TRUE(!r || *r == 0);
    for (int i = 0; i < 2000 && logCount("refused: " + c.reason) <= refusals; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(logCount("refused: " + c.reason), refusals + 1) << relay_->errorOutput();
  }
  session->Close();
  (*v4)->close();
  (*v6)->close();
  for (auto& t : acceptors) t.join();
  EXPECT_EQ(accepted, 0);
  // Without -v the log names no destination.
  EXPECT_EQ(relay_->errorOutput().find("169.254.169.254"), std::string::npos);
  EXPECT_EQ(relay_->errorOutput().find("localhost"), std::string::npos);
}

TEST_F(HostileE2E, SessionsPerKeyAreCapped) {
  const int perKey = 8;  // the relay's sessions per key
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 0; i < perKey; ++i) {
    auto c = tunnel(freshSessionId(), "127.0.3." + std::to_string(i + 1));
    ASSERT_TRUE(c) << i << ": " << c.error().text;
    held.push_back(std::move(*c));
  }
  // Every session of the key has a tunnel: a further one is refused without an answer.
  EXPECT_FALSE(tunnel(freshSessionId(), "127.0.3.100"));
  EXPECT_TRUE(relay_->waitLog("8 sessions of this key held"));
}

TEST_F(HostileE2E, ConcurrentHellosCannotPassTheTunnelCap) {
  const int cap = 32;  // the relay's tunnels per session
  mux::SessionId id = freshSessionId();
  std::mutex mu;
  std::vector<std::unique_ptr<net::Conn>> admitted;  // guarded by mu
  std::vector<std::thread> hellos;
  for (int i = 0; i < 40; ++i) {
    hellos.emplace_back([&, i] {
      auto c = tunnel(id, "127.0.4." + std::to_string(i / 8 + 1));
      std::lock_guard lock(mu);
      if (c) admitted.push_back(std::move(*c));
    });
  }
  for (auto& t : hellos) t.join();
  EXPECT_GE(admitted.size(), 1u);
  EXPECT_LE(admitted.size(), static_cast<std::size_t>(cap));
}

}  // namespace
}  // namespace lumacord::testing
