// lumacord-server against hostile peers that hold its join code, or only reach its port: one
// row per attack, each asserting the bound the relay keeps and that it goes on serving a
// well-behaved client. The relay runs as its users run it, without -allow-dest, but for the
// rows that need a target that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hostile_client.h"
#include "e2e/linkemu_process.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "mux/client_admin.h"
#include "mux/session.h"
#include "net/mem_pipe.h"
#include "relay/relay_server.h"
#include "util/join_code.h"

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

// The relay's limits: the bounds the rows assert are derived from them.
const relay::RelayLimits kLimits;

class HostileE2E : public ::testing::Test {
 protected:
  virtual std::vector<std::string> serveArgs() const { return {}; }

  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    relay_ = RelayProcess::start({.serveArgs = serveArgs()});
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

  // A device invited with the relay's command line: its server record (empty key on failure).
  core::ServerCfg invitedByCommandLine(const std::string& name) {
    auto run = relay_->cli({"-invite", name, "-host", "127.0.0.1"});
    auto code = run.lines.size() == 1 ? decodeJoinCode(run.lines[0]) : std::nullopt;
    if (run.status != 0 || !code) {
      ADD_FAILURE() << "-invite: " << run.err;
      return {};
    }
    core::ServerCfg s = server_;
    s.key = code->key;
    return s;
  }

  // A tunnel of `server`'s key, tried until the relay has taken the key from its file (it
  // looks every second).
  Result<std::unique_ptr<net::Conn>> acceptedTunnel(const core::ServerCfg& server,
                                                    const mux::SessionId& id) {
    auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto c = hostileTunnel(server, relay_->address(), id, "127.0.0.3");
      if (c || !c.error().is(ErrorKind::kServerKey) || std::chrono::steady_clock::now() > end) {
        return c;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // One management request over session s: the relay's whole answer.
  static std::string ask(mux::Session& s, std::string_view target, const std::string& request) {
    auto [local, app] = net::memPipe();
    if (!s.OpenStream(target, std::move(local))) return "(no stream)";
    (void)app->write(asBytes(request + "\n"));
    (void)app->closeWrite();
    app->setReadDeadline(net::deadlineIn(20s));
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = app->read(buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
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

// One-byte frames cost the relay far more than their byte: held behind a missing first data
// frame, each is charged its cost against the stream's and the session's budgets.
TEST_F(HostileE2E, OneByteFramesBehindGapsStayWithinTheSessionsHeldBudget) {
  auto conn = tunnel(freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  const std::size_t streams = 4, frames = 500'000;
  ASSERT_TRUE(sendFrames(**conn, streams, [](std::size_t i) {
    return seq(static_cast<std::uint32_t>(2 * i + 1), 0, mux::kindOpen, "lumacord:up");
  }));
  ASSERT_TRUE(relayCaughtUp(**conn, 1));
  long before = rssKiB();
  // Sequence number 1 never comes.
  ASSERT_TRUE(sendFrames(**conn, streams * frames, [&](std::size_t i) {
    return seq(static_cast<std::uint32_t>(2 * (i % streams) + 1),
               static_cast<std::uint32_t>(i / streams + 2), mux::kindData, "x");
  }));
  ASSERT_TRUE(relayCaughtUp(**conn, 2));
  // What the session holds is within its held budget, whose charge covers each frame's real
  // cost; 8 MiB more for the allocator's slack and the tunnel's buffers. Charged by payload
  // alone, the frames took 300 MiB.
  const long budgetKiB = static_cast<long>(kLimits.maxHeldBytesPerSession / 1024);
  if (kResidentSizeIsTheRelays) {
    EXPECT_LE(rssKiB() - before, budgetKiB + 8 * 1024);
  }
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

// Runs a command (ip) inside the network namespace of `pid`; its standard output, or nullopt
// (and a test failure) when it fails.
std::optional<std::string> runIn(pid_t pid, std::vector<std::string> argv) {
  std::string error;
  auto p = Process::start({std::move(argv), cleanEnvironment(), joinNetnsWrap(pid)}, &error);
  if (!p) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  if (p->waitExit() != 0 || !p->waitOutputClosed()) {
    ADD_FAILURE() << "failed: " << p->errorOutput();
    return std::nullopt;
  }
  return p->output();
}

// A relay that may dial 192.0.2.0/24 (TEST-NET-1), which its own namespace routes into one
// end of a veth pair whose other end is in the same namespace; 192.0.2.1 has a fixed link
// address that no interface has, so SYNs to it are sent, dropped at the other end, and
// connects hang until the dial timeout. The namespace has no interface but loopback and the
// pair, so nothing leaves it.
class HangingTargetE2E : public HostileE2E {
 protected:
  std::vector<std::string> serveArgs() const override { return {"-allow-dest", "192.0.2.0/24"}; }

  void SetUp() override {
    HostileE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const pid_t pid = relay_->pid();
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "hang0", "type", "veth", "peer", "name", "hang1"},
        {"link", "set", "hang0", "up"},
        {"link", "set", "hang1", "up"},
        {"route", "add", "192.0.2.0/24", "dev", "hang0"},
        {"neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "hang0", "nud",
         "permanent"},
    };
    for (const auto& step : steps) {
      std::vector<std::string> argv = {"/usr/sbin/ip"};
      argv.insert(argv.end(), step.begin(), step.end());
      ASSERT_TRUE(runIn(pid, argv));
    }
    auto links = runIn(pid, {"/usr/sbin/ip", "-o", "link", "show"});
    ASSERT_TRUE(links);
    int count = 0;
    for (std::size_t at = 0; (at = links->find('\n', at)) != std::string::npos; ++at) ++count;
    ASSERT_EQ(count, 3) << "only loopback and the pair: " << *links;
    // The test's own dial from the relay's namespace hangs too: the target really hangs.
    auto probe = net::dialTcp("192.0.2.1:80", {.timeout = 200ms});
    ASSERT_FALSE(probe);
    ASSERT_TRUE(probe.error().is(ErrorKind::kTimeout)) << probe.error().text;
  }
};

// Each reset frees the stream at once, but its dial keeps a thread until it returns: the
// relay counts the dial, and the stream's place, until then, and dials beyond the session's
// cap wait without a thread (and leave the queue at their reset).
TEST_F(HangingTargetE2E, StreamsResetWhileTheirDialsHangHoldAtMostTheSessionsDials) {
  auto conn = tunnel(freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(relayCaughtUp(**conn, 1));
  long before = threads();
  const std::size_t streams = 3000;
  ASSERT_TRUE(sendFrames(**conn, 2 * streams, [](std::size_t i) {
    auto id = static_cast<std::uint32_t>(2 * (i / 2) + 1);
    return i % 2 == 0 ? seq(id, 0, mux::kindOpen, "192.0.2.1:80")
                      : mux::Frame{mux::frameReset, 0, id, 0, {}};
  }));
  ASSERT_TRUE(relayCaughtUp(**conn, 2));
  // Room for tasks that are ending on a busy machine; a dial per stream would be 3,000.
  EXPECT_LE(threads(), before + kLimits.maxDialsPerSession + 10);
  EXPECT_TRUE(wellBehavedClientServed());
}

// An invited device holds a join code with a key of its own, not the owner's: it may use the
// relay but not hand out keys, see who else is connected, or take keys away.
TEST_F(HostileE2E, AnInvitedKeyCannotInviteListOrRevoke) {
  core::ServerCfg anna = invitedByCommandLine("Anna");
  ASSERT_FALSE(anna.key.empty());
  auto session = mux::Session::NewSession(true, freshSessionId());
  auto conn = acceptedTunnel(anna, session->ID);
  ASSERT_TRUE(conn) << conn.error().text;
  session->AddTunnel(std::move(*conn), "t");
  struct Case {
    std::string_view target;
    std::string request;
  } cases[] = {
      {mux::kInviteTarget, R"({"name":"Mallory"})"},
      {mux::kClientsTarget, "{}"},
      {mux::kRevokeTarget, R"({"name":"Anna"})"},
      {mux::kRevokeTarget, std::string(8000, '{')},  // beyond the request limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ask(*session, c.target, c.request), R"({"error":"owner","ok":false})"
                                                  "\n");
  }
  session->Close();
  auto listed = relay_->cli({"-clients"});
  ASSERT_EQ(listed.lines.size(), 1u);  // Anna alone: nobody invited, nobody revoked
  EXPECT_TRUE(listed.lines[0].starts_with("Anna\t"));
  EXPECT_TRUE(wellBehavedClientServed());
}

// A revoked device's tunnels end and its hellos are refused like any unknown key's.
TEST_F(HostileE2E, ARevokedKeyIsRefusedAndItsSessionEnded) {
  core::ServerCfg anna = invitedByCommandLine("Anna");
  ASSERT_FALSE(anna.key.empty());
  auto conn = acceptedTunnel(anna, freshSessionId());
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_EQ(relay_->cli({"-revoke", "Anna"}).status, 0);
  // The tunnel ends at the relay's next look at the file.
  (*conn)->setReadDeadline(net::deadlineIn(20s));
  std::uint8_t buf[4096];
  Result<std::size_t> r = 0;
  do {
    r = (*conn)->read(buf);  // pings and pongs until the end
  } while (r && *r > 0);
  if (!r) {
    EXPECT_FALSE(r.error().is(ErrorKind::kTimeout)) << "the tunnel was not ended";
  }
  EXPECT_TRUE(relay_->waitLog("of client Anna closed: its key was revoked"));
  auto refused = hostileTunnel(anna, relay_->address(), freshSessionId(), "127.0.5.1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kServerKey)) << refused.error().text;
  EXPECT_TRUE(wellBehavedClientServed());
}

}  // namespace
}  // namespace lumacord::testing
