// The relay's own rules, in process: limits and the end of idle sessions (on a manual clock).
#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/temp_dir.h"
#include "mux/client_admin.h"
#include "mux/frame.h"
#include "mux/hello.h"
#include "mux/session.h"
#include "net/buffered.h"
#include "net/mem_pipe.h"
#include "net/server_cert.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/dest_policy.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/random.h"

namespace lumacord::relay {
namespace {

using namespace std::chrono_literals;

class RelayServerTest : public ::testing::Test {
 protected:
  void start(RelayLimits limits) {
    auto cert = net::makeCert();
    ASSERT_TRUE(cert);
    pin_ = cert->pin;
    key_.fill(0x42);
    RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {hexEncode(key_)}};
    auto s = RelayServer::start({cfg,
                                 limits,
                                 clock_,
                                 [this](std::string_view l) {
                                   std::lock_guard lock(logMu_);
                                   log_ += std::string(l) + "\n";
                                 },
                                 {},
                                 false,
                                 stateDir_});
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
  }

  // A TLS connection with a finished hello for session id; the answer or the error.
  Result<bool> hello(const mux::SessionId& id, std::unique_ptr<net::Conn>* keep = nullptr) {
    return helloWith(key_, id, keep);
  }
  Result<bool> helloWith(const mux::ServerKey& key, const mux::SessionId& id,
                         std::unique_ptr<net::Conn>* keep = nullptr) {
    auto cfg = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
    auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
    if (!tcp) return fail(tcp.error());
    auto conn = net::tlsConnect(std::move(*tcp), **cfg, net::deadlineIn(5s));
    if (!conn) return fail(conn.error());
    auto r = mux::ClientHello(**conn, "t", key, id, 5s);
    if (keep) *keep = std::move(*conn);
    return r;
  }

  // A client session of `key` with one tunnel to the relay; null (and a test failure) when
  // the hello fails.
  std::shared_ptr<mux::Session> clientSession(const mux::ServerKey& key, std::uint8_t idByte) {
    mux::SessionId sid;
    sid.fill(idByte);
    std::unique_ptr<net::Conn> conn;
    auto r = helloWith(key, sid, &conn);
    if (!r) {
      ADD_FAILURE() << "hello: " << r.error().text;
      return nullptr;
    }
    auto s = mux::Session::NewSession(true, sid);
    s->AddTunnel(std::move(conn), "t");
    sessions_.push_back(s);
    return s;
  }

  // One management request over session s: the relay's whole answer, or "" when the stream
  // ended without one.
  static std::string ask(mux::Session& s, std::string_view target, const std::string& request) {
    auto [local, app] = net::memPipe();
    if (!s.OpenStream(target, std::move(local))) return "(no stream)";
    (void)app->write(asBytes(request + "\n"));
    (void)app->closeWrite();
    app->setReadDeadline(net::deadlineIn(10s));
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = app->read(buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  static mux::ServerKey keyOf(const std::string& hex) {
    mux::ServerKey k{};
    auto b = hexDecode(hex);
    if (b && b->size() == k.size()) std::copy(b->begin(), b->end(), k.begin());
    return k;
  }

  // Waits (at most 10 s) until s has no tunnel left: the relay ended it.
  static bool tunnelsEnd(const mux::Session& s) {
    for (int i = 0; i < 10000 && s.TunnelCount() > 0; ++i) std::this_thread::sleep_for(1ms);
    return s.TunnelCount() == 0;
  }

  // Waits (in real time, at most 10 s) for a round of the clients.json watcher that starts
  // after this call: the clock moves on by one poll period.
  void watcherRound() {
    auto rounds = server_->watchRounds();
    clock_->advance(RelayServer::kClientsPoll);
    for (int i = 0; i < 10000 && server_->watchRounds() == rounds; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(server_->watchRounds(), rounds);
  }

  bool waitLog(const std::string& text) {
    for (int i = 0; i < 10000 && log().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return log().find(text) != std::string::npos;
  }

  // True once the connection is closed by the relay.
  static bool closedByPeer(net::Conn& c) {
    c.setReadDeadline(net::deadlineIn(5s));
    std::uint8_t b[64];
    for (;;) {
      auto r = c.read(b);
      if (!r) return !r.error().is(ErrorKind::kTimeout);
      if (*r == 0) return true;
    }
  }

  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // A TCP connection to the relay from a loopback source address of its own.
  Result<std::unique_ptr<net::TcpConn>> tcpFrom(const std::string& source) {
    return net::dialTcp(server_->address(),
                        {.timeout = 5s, .control = [source](std::string_view, int fd) -> Status {
                           sockaddr_in a{};
                           a.sin_family = AF_INET;
                           ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
                           if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                             return fail(errnoError("bind", errno));
                           }
                           return {};
                         }});
  }
  // The same past TLS, without a hello.
  Result<std::unique_ptr<net::Conn>> tlsFrom(const std::string& source) {
    auto cfg = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
    auto tcp = tcpFrom(source);
    if (!tcp) return fail(tcp.error());
    return net::tlsConnect(std::move(*tcp), **cfg, net::deadlineIn(5s));
  }
  bool waitPending(RelayServer::PendingCount want) {
    for (int i = 0; i < 10000 && server_->pendingHandshakes() != want; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return server_->pendingHandshakes() == want;
  }
  // The counts of the summary lines "N <what> in the last <span> s (from ...)" so far, added.
  int summed(const std::string& what, const std::string& span) {
    std::regex line("(\\d+) " + what + " in the last " + span + " s \\(from ");
    std::string text = log();
    int n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      n += std::stoi((*it)[1]);
    }
    return n;
  }

  std::mutex logMu_;
  std::string log_;  // guarded by logMu_; declared before the server, which logs into it
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::string stateDir_;  // empty: no invited keys
  std::unique_ptr<RelayServer> server_;
  mux::ServerKey key_{};
  std::string pin_;
  std::vector<std::shared_ptr<mux::Session>> sessions_;  // closed at the end

  void TearDown() override {
    for (auto& s : sessions_) s->Close();
  }
};

mux::SessionId id(std::uint8_t b) {
  mux::SessionId i;
  i.fill(b);
  return i;
}

TEST_F(RelayServerTest, IdleSessionIsClosedAfterItsTime) {
  RelayLimits limits;
  limits.idleSession = 120s;
  limits.reapPeriod = 10s;
  start(limits);
  std::unique_ptr<net::Conn> tunnel;
  ASSERT_EQ(hello(id(1), &tunnel), true);
  ASSERT_EQ(server_->sessionCount(), 1);
  tunnel->close();  // the last tunnel goes
  // The idle time counts from when the relay sees it go, which must be before the clock
  // moves. The relay may add the tunnel only after the client has its answer, so wait for
  // the relay to log it closed, not for a tunnel count of 0.
  for (int i = 0; i < 5000 && log().find("tunnel 01010101/t closed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(log().find("tunnel 01010101/t closed"), std::string::npos) << log();

  // One reaper round after 110 s idle keeps the session; the next, at 120 s, closes it.
  // The rounds keep a fixed schedule, so the second is due at 120 s however late the
  // reaper went back to sleep.
  const auto rounds = server_->reapRounds();
  clock_->advance(110s);
  for (int i = 0; i < 10000 && server_->reapRounds() == rounds; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(server_->reapRounds(), rounds);
  EXPECT_EQ(server_->sessionCount(), 1);
  clock_->advance(10s);
  // The relay logs the close after it has dropped the session.
  for (int i = 0; i < 5000 && log().find("closed after 120 s without tunnels") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(log().find("closed after 120 s without tunnels"), std::string::npos) << log();
  EXPECT_EQ(server_->sessionCount(), 0);
  EXPECT_EQ(hello(id(1)), true);  // the same ID starts afresh
}

TEST_F(RelayServerTest, TunnelAndSessionLimits) {
  RelayLimits limits;
  limits.maxSessions = 2;
  limits.maxTunnelsPerSession = 2;
  start(limits);
  std::unique_ptr<net::Conn> t1, t2, t3, s2, s3;
  ASSERT_EQ(hello(id(1), &t1), true);
  ASSERT_EQ(hello(id(1), &t2), false);
  // The session has its two tunnels: no answer, so the client backs off instead of
  // redialling at once.
  EXPECT_FALSE(hello(id(1), &t3));
  ASSERT_EQ(hello(id(2), &s2), true);
  auto third = hello(id(3), &s3);  // a third session is not held: no answer at all
  EXPECT_FALSE(third);
  EXPECT_EQ(server_->sessionCount(), 2);
  EXPECT_NE(log().find("refused"), std::string::npos);
}

TEST_F(RelayServerTest, SessionsBelongToTheirKeyAndAreCappedPerKey) {
  RelayLimits limits;
  limits.maxSessionsPerKey = 2;
  start(limits);
  // A second relay with two keys: the fixture's and another one.
  mux::ServerKey other;
  other.fill(0x17);
  auto cert = net::makeCert();
  ASSERT_TRUE(cert);
  RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {hexEncode(key_), hexEncode(other)}};
  auto s = RelayServer::start({cfg, limits, clock_, nullptr});
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  auto helloWith = [&](const mux::ServerKey& k, const mux::SessionId& sid,
                       std::unique_ptr<net::Conn>* keep) -> Result<bool> {
    auto tls = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
    auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
    if (!tcp) return fail(tcp.error());
    auto conn = net::tlsConnect(std::move(*tcp), **tls, net::deadlineIn(5s));
    if (!conn) return fail(conn.error());
    auto r = mux::ClientHello(**conn, "t", k, sid, 5s);
    if (keep) *keep = std::move(*conn);
    return r;
  };
  std::unique_ptr<net::Conn> a1, a2, b1, x;
  ASSERT_EQ(helloWith(key_, id(1), &a1), true);
  EXPECT_FALSE(helloWith(other, id(1), &x));  // another key cannot join it
  ASSERT_EQ(helloWith(key_, id(2), &a2), true);
  // The key holds two sessions, both with a tunnel: a third is refused, while the other
  // key still gets one.
  EXPECT_FALSE(helloWith(key_, id(3), &x));
  ASSERT_EQ(helloWith(other, id(4), &b1), true);
  // Once session 1 has no tunnel left, a new session of its key replaces it.
  a1->close();
  bool replaced = false;
  for (int i = 0; i < 500 && !replaced; ++i) {
    replaced = helloWith(key_, id(3), &x) == true;
    if (!replaced) std::this_thread::sleep_for(10ms);
    clock_->advance(125ms);  // a new connection's worth of the source's admission bucket
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(server_->sessionCount(), 3);          // 2 and 3 of the key, 4 of the other
  EXPECT_FALSE(helloWith(key_, id(1), nullptr));  // gone, and no room for it again
}

TEST_F(RelayServerTest, SilentClientIsDroppedAtTheHandshakeDeadline) {
  RelayLimits limits;
  limits.handshakeTimeout = 1s;
  start(limits);
  auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(closedByPeer(**tcp));
  EXPECT_EQ(server_->sessionCount(), 0);
}

// Anyone who reaches the port can fail a handshake or say a hello with a wrong key: the log
// sums those up once per period (on the relay's clock) instead of a line each.
TEST_F(RelayServerTest, FailedHandshakesAndKeylessHellosAreSummedUp) {
  start({});
  for (int i = 0; i < 3; ++i) {
    auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
    ASSERT_TRUE(tcp);
    std::uint8_t junk[64] = {0x16, 0x03, 0x01, 0x00, 0x05};  // a broken TLS record
    ASSERT_TRUE((*tcp)->write(junk));
    EXPECT_TRUE(closedByPeer(**tcp));
  }
  mux::ServerKey wrong;
  wrong.fill(0x99);
  for (int i = 0; i < 2; ++i) {
    auto conn = tlsFrom("127.0.0.1");
    ASSERT_TRUE(conn) << conn.error().text;
    auto r = mux::ClientHello(**conn, "t", wrong, id(7), 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kServerKey));
  }
  // The relay counts a failure as its connection task ends, which may be just after the
  // client saw the close, and before it gives the connection's place back: once no place is
  // taken, every failure is counted. Then step the clock a period at a time until all are
  // summed up. Each step waits until both the reaper and the summary task have woken, done
  // their round and gone to sleep again, so no summary ever sees two periods at once.
  ASSERT_TRUE(waitPending({0, 0}));
  ASSERT_TRUE(clock_->waitForSleepers(2));  // the reaper and the summary task
  for (int i = 0;
       i < 1000 && (summed("handshakes? failed", "60") < 3 || summed("hellos? refused", "60") < 2);
       ++i) {
    int calls = clock_->sleepCalls();
    clock_->advance(60s);
    ASSERT_TRUE(clock_->waitForSleepCalls(calls + 2));
  }
  EXPECT_EQ(summed("handshakes? failed", "60"), 3) << log();
  EXPECT_EQ(summed("hellos? refused", "60"), 2) << log();
  EXPECT_NE(log().find("(from 1 source): 2 Server-Schlüssel stimmt nicht"), std::string::npos)
      << log();
  EXPECT_EQ(log().find("handshake with"), std::string::npos) << log();  // never a line each
  EXPECT_EQ(log().find("hello from"), std::string::npos) << log();

  // Stopping sums up the shorter last interval.
  ASSERT_TRUE(clock_->waitForSleepers(2));
  clock_->advance(15s);
  auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
  ASSERT_TRUE(tcp);
  std::uint8_t junk[64] = {0x16, 0x03, 0x01, 0x00, 0x05};
  ASSERT_TRUE((*tcp)->write(junk));
  EXPECT_TRUE(closedByPeer(**tcp));
  server_->stop();
  EXPECT_EQ(summed("handshake failed", "15"), 1) << log();
}

// When every place is taken, a newcomer evicts a connection still in TLS, never one past TLS;
// with every place past TLS the newcomer is closed.
TEST_F(RelayServerTest, ConnectionsPastTlsKeepTheirPlace) {
  RelayLimits limits;
  limits.maxPendingHandshakes = 2;
  limits.handshakeTimeout = 60s;
  start(limits);
  auto a = tlsFrom("127.0.0.1");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(waitPending({1, 1}));
  auto b = tcpFrom("127.0.0.2");
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitPending({2, 1}));
  auto c = tcpFrom("127.0.0.3");  // b goes for it, not the older a
  ASSERT_TRUE(c);
  EXPECT_TRUE(closedByPeer(**b));
  ASSERT_TRUE(waitPending({2, 1}));
  auto d = tlsFrom("127.0.0.4");  // c goes for it
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_TRUE(closedByPeer(**c));
  ASSERT_TRUE(waitPending({2, 2}));
  auto e = tcpFrom("127.0.0.5");  // nobody may go: e is closed
  ASSERT_TRUE(e);
  EXPECT_TRUE(closedByPeer(**e));
  EXPECT_EQ(server_->pendingHandshakes(), (RelayServer::PendingCount{2, 2}));
  // The two that kept their places are served.
  EXPECT_EQ(mux::ClientHello(**a, "a", key_, id(1), 5s), true);
  EXPECT_EQ(mux::ClientHello(**d, "d", key_, id(1), 5s), false);
  server_->stop();
  EXPECT_EQ(summed("handshakes failed", "1"), 2) << log();  // b and c
  EXPECT_NE(log().find("1 connection refused in the last 1 s (from 1 source): 1 every handshake "
                       "place taken"),
            std::string::npos)
      << log();
}

TEST_F(RelayServerTest, NewConnectionsPerSourceAreRateLimited) {
  RelayLimits limits;
  limits.admitBurstPerSource = 2;
  limits.admitPerSecondPerSource = 1;
  start(limits);
  std::unique_ptr<net::Conn> t1, t2, t3;
  ASSERT_EQ(hello(id(1), &t1), true);
  ASSERT_EQ(hello(id(1), &t2), false);
  EXPECT_FALSE(hello(id(1), &t3));  // closed before TLS
  EXPECT_FALSE(tlsFrom("127.0.0.1"));
  EXPECT_TRUE(tlsFrom("127.0.0.2"));  // another source has its own bucket
  clock_->advance(1s);
  EXPECT_EQ(hello(id(1), &t3), false);
  EXPECT_FALSE(tlsFrom("127.0.0.1"));
  server_->stop();
  EXPECT_NE(log().find("3 connections refused in the last 1 s (from 1 source): 3 too many new "
                       "connections from the source"),
            std::string::npos)
      << log();
}

// ":port" serves IPv4 and IPv6 clients on one socket; "[::1]:port" works too.
TEST_F(RelayServerTest, ListensOnBothFamilies) {
  auto cert = net::makeCert();
  ASSERT_TRUE(cert);
  key_.fill(0x42);
  struct Case {
    std::string listen;
    std::vector<std::string> hosts;
  };
  std::vector<Case> cases = {{":0", {"127.0.0.1", "::1"}}, {"[::1]:0", {"::1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    server_.reset();
    RelayConfig cfg{cert->certPem, cert->keyPem, c.listen, {hexEncode(key_)}};
    auto s = RelayServer::start({cfg, {}, clock_, nullptr});
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
    auto port = splitHostPort(server_->address());
    ASSERT_TRUE(port);
    for (const auto& host : c.hosts) {
      SCOPED_TRACE(host);
      auto tls = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
      auto tcp = net::dialTcp(joinHostPort(host, port->port), {.timeout = 5s});
      ASSERT_TRUE(tcp) << tcp.error().text;
      auto conn = net::tlsConnect(std::move(*tcp), **tls, net::deadlineIn(5s));
      ASSERT_TRUE(conn) << conn.error().text;
      EXPECT_TRUE(mux::ClientHello(**conn, "t", key_, id(2), 5s));
    }
  }
}

TEST_F(RelayServerTest, DialerKnowsItsSpecialTargets) {
  start({});
  EXPECT_TRUE(server_->dial("lumacord:down"));
  EXPECT_TRUE(server_->dial("lumacord:up"));
  EXPECT_FALSE(server_->dial("lumacord:sideways"));
  EXPECT_FALSE(server_->dial("no-port"));
}

TEST_F(RelayServerTest, DialerRefusesTheHostsNetworksUnlessAllowed) {
  auto origin = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(origin);
  std::string port = std::to_string((*origin)->port());
  struct Case {
    std::string target;
    std::vector<std::string> allow;
    std::string refusal;  // empty: dialled
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, {}, "loopback address"},
      {"localhost:" + port, {}, "loopback address"},
      {":" + port, {}, "empty host"},
      {"[::ffff:127.0.0.1]:" + port, {}, "loopback address"},
      {"169.254.169.254:80", {}, "link-local address"},
      {"10.1.2.3:80", {}, "private address"},
      {"100.64.0.1:80", {}, "shared address"},
      {"224.0.0.1:80", {}, "multicast address"},
      {"255.255.255.255:80", {}, "reserved or broadcast address"},
      {"[fd00::1]:80", {}, "private address"},
      {"[64:ff9b::a9fe:a9fe]:80", {}, "link-local address behind NAT64"},
      {"127.0.0.1:" + port, {"127.0.0.0/8"}, ""},
      {"127.0.0.1:" + port, {"10.0.0.0/8", "127.0.0.1/32"}, ""},
      {"localhost:" + port, {"127.0.0.0/8"}, ""},  // ::1 is refused, 127.0.0.1 taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<IpRange> allow;
    for (const auto& a : c.allow) allow.push_back(*IpRange::parse(a));
    server_.reset();
    auto cert = net::makeCert();
    RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {std::string(64, 'a')}};
    auto s = RelayServer::start({cfg,
                                 {},
                                 clock_,
                                 [this](std::string_view l) {
                                   std::lock_guard lock(logMu_);
                                   log_ += std::string(l) + "\n";
                                 },
                                 allow,
                                 false});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    auto c1 = server_->dial(c.target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(c1) << c1.error().text;
      auto accepted = (*origin)->accept();
      EXPECT_TRUE(accepted);
    } else {
      ASSERT_FALSE(c1);
      EXPECT_EQ(c1.error().text, "refused: " + c.refusal);
      EXPECT_NE(log().find("refused: " + c.refusal), std::string::npos);
    }
  }
  // Without -v no destination reaches the log.
  EXPECT_EQ(log().find("169.254"), std::string::npos) << log();
  EXPECT_EQ(log().find(" to "), std::string::npos) << log();
}

// A relay with a state folder for invited keys.
class RelayClientsTest : public RelayServerTest {
 protected:
  RelayClientsTest() { stateDir_ = state_.path(); }
  // The relay goes first: at its stop it records last uses in the state folder.
  void TearDown() override {
    RelayServerTest::TearDown();
    server_.reset();
  }
  ClientStore store() const { return ClientStore(state_.path()); }

  lumacord::testing::TempDir state_;
};

TEST_F(RelayClientsTest, OwnerInvitesListsAndRevokes) {
  start({});
  auto owner = clientSession(key_, 1);
  ASSERT_TRUE(owner);
  auto invited = nlohmann::json::parse(ask(*owner, mux::kInviteTarget, R"({"name":"Anna"})"));
  ASSERT_EQ(invited["ok"], true) << invited.dump();
  EXPECT_EQ(invited["name"], "Anna");
  std::string annaKey = invited["key"];
  ASSERT_EQ(annaKey.size(), 64u);
  // Accepted at once, without waiting for the watcher.
  auto anna = clientSession(keyOf(annaKey), 2);
  ASSERT_TRUE(anna);
  EXPECT_EQ(ask(*owner, mux::kInviteTarget, R"({"name":"Anna"})"), R"({"error":"taken","ok":false})"
                                                                   "\n");
  EXPECT_EQ(ask(*owner, mux::kInviteTarget, R"({"name":" Anna"})"), R"({"error":"name","ok":false})"
                                                                    "\n");
  // Created and last used at the manual clock's wall time.
  EXPECT_EQ(ask(*owner, mux::kClientsTarget, "{}"),
            R"({"clients":[{"created":1800000000,"last":1800000000,"name":"Anna","sessions":1}],)"
            R"("ok":true})"
            "\n");

  // The invited key may neither invite, nor list, nor revoke.
  for (auto [target, request] :
       {std::pair{mux::kInviteTarget, R"({"name":"Ben"})"}, std::pair{mux::kClientsTarget, "{}"},
        std::pair{mux::kRevokeTarget, R"({"name":"Anna"})"}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ask(*anna, target, request), R"({"error":"owner","ok":false})"
                                           "\n");
  }
  EXPECT_EQ(store().load()->size(), 1u);

  // Revoked: its session ends at once, and its hellos get answer 2 from now on.
  EXPECT_EQ(ask(*owner, mux::kRevokeTarget, R"({"name":"Anna"})"), R"({"ok":true})"
                                                                   "\n");
  EXPECT_TRUE(tunnelsEnd(*anna));
  EXPECT_TRUE(waitLog("of client Anna closed: its key was revoked")) << log();
  auto again = helloWith(keyOf(annaKey), id(2));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::kServerKey)) << again.error().text;
  again = helloWith(keyOf(annaKey), id(3));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::kServerKey)) << again.error().text;
  EXPECT_EQ(ask(*owner, mux::kClientsTarget, "{}"), R"({"clients":[],"ok":true})"
                                                    "\n");
  EXPECT_EQ(ask(*owner, mux::kRevokeTarget, R"({"name":"Anna"})"),
            R"({"error":"unknown","ok":false})"
            "\n");
  EXPECT_TRUE(store().load()->empty());
  // The owner's own session is untouched, and the log never shows a key.
  EXPECT_EQ(owner->TunnelCount(), 1);
  EXPECT_EQ(log().find(annaKey), std::string::npos);
  EXPECT_EQ(log().find(hexEncode(key_)), std::string::npos);
}

TEST_F(RelayClientsTest, ChangesOfTheFileAreTakenUpByTheWatcher) {
  // Written by another process (the command line) while the relay runs.
  start({});
  ClientKey ben;
  ASSERT_EQ(store().update([&](ClientList& l) { return addClient(l, "Ben", 5, &ben); }),
            Refusal::kNone);
  watcherRound();
  auto session = clientSession(keyOf(ben.key), 4);
  ASSERT_TRUE(session);
  ASSERT_EQ(store().update([](ClientList& l) { return removeClient(l, "Ben"); }), Refusal::kNone);
  watcherRound();
  EXPECT_TRUE(tunnelsEnd(*session));
  EXPECT_TRUE(waitLog("of client Ben closed: its key was revoked")) << log();
  auto refused = helloWith(keyOf(ben.key), id(5));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kServerKey));

  // A broken file keeps the keys read before, and says so once.
  ClientKey cleo;
  ASSERT_EQ(store().update([&](ClientList& l) { return addClient(l, "Cleo", 6, &cleo); }),
            Refusal::kNone);
  watcherRound();
  ASSERT_TRUE(writeFileAtomic(store().path(), "{broken", 0600));
  watcherRound();
  ASSERT_TRUE(writeFileAtomic(store().path(), "{broken again", 0600));
  watcherRound();
  EXPECT_TRUE(clientSession(keyOf(cleo.key), 6));
  std::string l = log();
  auto first = l.find("keeping the client keys read before");
  ASSERT_NE(first, std::string::npos) << l;
  EXPECT_EQ(l.find("keeping the client keys read before", first + 1), std::string::npos);
}

TEST_F(RelayClientsTest, LastUseIsRecordedEveryMinuteAndAtStopWithoutLosingChanges) {
  ClientKey anna;
  ASSERT_EQ(store().update([&](ClientList& l) { return addClient(l, "Anna", 5, &anna); }),
            Refusal::kNone);
  start({});
  ASSERT_TRUE(clientSession(keyOf(anna.key), 1));  // used at the wall time 1'800'000'000
  // Meanwhile the command line invites Ben: the relay's record must not drop him.
  ClientKey ben;
  ASSERT_EQ(store().update([&](ClientList& l) { return addClient(l, "Ben", 6, &ben); }),
            Refusal::kNone);
  for (int i = 0; i < 58; ++i) watcherRound();
  EXPECT_EQ(store().load()->at(0).last, 0);  // not yet a minute
  watcherRound();
  watcherRound();
  auto list = store().load();
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].last, 1'800'000'000);
  EXPECT_EQ((*list)[1].name, "Ben");
  EXPECT_EQ((*list)[1].last, 0);

  // Ben connects now; the relay stops before the next minute and records it then.
  ASSERT_TRUE(clientSession(keyOf(ben.key), 2));
  server_->stop();
  list = store().load();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].last, 1'800'000'000 + 60);
}

TEST_F(RelayClientsTest, ABadStateFileStopsTheStart) {
  ASSERT_TRUE(writeFileAtomic(store().path(), R"({"clients":7})", 0600));
  auto cert = net::makeCert();
  ASSERT_TRUE(cert);
  RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {std::string(64, 'a')}};
  auto s = RelayServer::start({cfg, {}, clock_, nullptr, {}, false, stateDir_});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("clients.json: \"clients\" must be a list"), std::string::npos)
      << s.error().text;
}

TEST_F(RelayServerTest, WithoutAStateFolderNobodyCanBeInvited) {
  start({});
  auto owner = clientSession(key_, 1);
  ASSERT_TRUE(owner);
  EXPECT_EQ(ask(*owner, mux::kInviteTarget, R"({"name":"Anna"})"), R"({"error":"store","ok":false})"
                                                                   "\n");
  // A session's dialler knows whose session it is; the server's own acts for nobody.
  auto c = server_->dial(mux::kClientsTarget);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->closeWrite());
  std::uint8_t buf[64];
  (*c)->setReadDeadline(net::deadlineIn(5s));
  auto n = (*c)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), R"({"error":"owner","ok":false})"
                                                           "\n");
}

TEST(IpRange, ParsesAndMatches) {
  struct Case {
    std::string range;
    bool ok;
    std::vector<std::pair<std::string, bool>> contains;
  };
  std::vector<Case> cases = {
      {"10.0.0.0/8", true, {{"10.255.1.2", true}, {"11.0.0.1", false}, {"::ffff:10.0.0.1", true}}},
      {"172.16.0.0/12", true, {{"172.31.255.255", true}, {"172.32.0.0", false}}},
      {"192.168.1.7", true, {{"192.168.1.7", true}, {"192.168.1.8", false}}},
      {"fe80::/10", true, {{"febf::1", true}, {"fec0::1", false}, {"10.0.0.1", false}}},
      {"0.0.0.0/0", true, {{"8.8.8.8", true}, {"::1", false}}},
      {"10.0.0.1/8", false, {}},  // bits beyond the prefix
      {"10.0.0.0/33", false, {}},
      {"10.0.0.0/", false, {}},
      {"example.org/8", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = IpRange::parse(c.range);
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    for (const auto& [ip, in] : c.contains) EXPECT_EQ(r->contains(*IpAddr::parse(ip)), in) << ip;
  }
  auto list = IpRange::parseList("127.0.0.0/8,::1/128");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].toString(), "::1/128");
  EXPECT_FALSE(IpRange::parseList("127.0.0.0/8,"));
  EXPECT_FALSE(IpRange::parseList(""));
}

TEST(DestPolicy, OwnAddressesAreRefusedWhateverTheirRange) {
  DestPolicy p({}, {*IpAddr::parse("203.0.113.9")});
  EXPECT_EQ(p.refusal(*IpAddr::parse("203.0.113.9")), "address of this host");
  EXPECT_EQ(p.refusal(*IpAddr::parse("203.0.113.10")), std::nullopt);
  DestPolicy allowed({*IpRange::parse("203.0.113.0/24")}, {*IpAddr::parse("203.0.113.9")});
  EXPECT_EQ(allowed.refusal(*IpAddr::parse("203.0.113.9")), std::nullopt);
}

// Stopping the relay while handshakes fail all around: the pending connections are
// interrupted through the relay's own descriptor copies, never through a connection object
// that a failed handshake may already have freed (AddressSanitizer watches this).
// Dials beyond the relay's cap over all sessions reset their streams, and the log says why
// (not where).
TEST_F(RelayServerTest, DialsBeyondTheRelaysCapAreResetAndLogged) {
  // A listener with a full accept queue drops further handshakes, so connects to it hang.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string hanging = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::unique_ptr<net::TcpConn>> filled;
  for (int i = 0; i < 8; ++i) {
    auto c = net::dialTcp(hanging, {.timeout = 200ms});
    if (!c) break;
    filled.push_back(std::move(*c));
  }
  ASSERT_LT(filled.size(), 8u) << "the accept queue never filled";

  RelayLimits limits;
  limits.maxDials = 1;
  limits.dialTimeout = 3s;
  auto cert = net::makeCert();
  ASSERT_TRUE(cert);
  key_.fill(0x42);
  RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {hexEncode(key_)}};
  auto s = RelayServer::start({cfg,
                               limits,
                               clock_,
                               [this](std::string_view l) {
                                 std::lock_guard lock(logMu_);
                                 log_ += std::string(l) + "\n";
                               },
                               {*IpRange::parse("127.0.0.0/8")},
                               false});
  ASSERT_TRUE(s) << s.error().text;
  server_ = std::move(*s);

  // Sends an open frame for stream 1 of a tunnel, then a ping; true once the pong is back:
  // the relay has handled the open (and taken a dial slot for it, if it could).
  auto openStream = [&](net::Conn& c) {
    net::BufferedWriter w(c, 4096);
    const mux::Frame open{mux::frameSeq, mux::kindOpen, 1, 0,
                          mux::Payload::copyOf(asBytes(hanging))};
    if (!mux::writeFrame(w, open) || !mux::writeFrame(w, {mux::framePing, 0, 0, 7, {}}) ||
        !w.flush()) {
      return false;
    }
    net::BufferedReader r(c, 4096);
    c.setReadDeadline(net::deadlineIn(5s));
    for (;;) {
      auto f = mux::readFrame(r);
      if (!f) return false;
      if (f->T == mux::framePong) return true;
    }
  };
  std::unique_ptr<net::Conn> first, second;
  ASSERT_EQ(hello(id(1), &first), true);
  ASSERT_EQ(hello(id(2), &second), true);
  ASSERT_TRUE(openStream(*first));  // its dial hangs and holds the one slot
  ASSERT_TRUE(openStream(*second));
  const std::string line = "session 02020202 stream reset: 1 dials under way in all sessions";
  for (int i = 0; i < 5000 && log().find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(log().find(line), std::string::npos) << log();
  EXPECT_EQ(log().find(hanging), std::string::npos) << log();
  server_->stop();
  ::close(fd);
}

TEST_F(RelayServerTest, StopWhileHandshakesFail) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    start({});
    std::atomic<bool> done = false;
    std::vector<std::thread> vandals;
    for (int i = 0; i < 8; ++i) {
      vandals.emplace_back([&, addr = server_->address()] {
        while (!done) {
          auto tcp = net::dialTcp(addr, {.timeout = 5s});
          if (!tcp) continue;
          std::uint8_t junk[64] = {0x16, 0x03, 0x01, 0x00, 0x05};  // a broken TLS record
          (void)(*tcp)->write(junk);
        }
      });
    }
    // Let some handshakes be under way (a summary shows failures), then stop. Summaries
    // come once per period of the relay's clock.
    for (int i = 0; i < 5000 && log().find("handshakes failed") == std::string::npos; ++i) {
      clock_->advance(RelayLimits{}.failureSummaryPeriod);
      std::this_thread::sleep_for(1ms);
    }
    server_->stop();
    done = true;
    for (auto& t : vandals) t.join();
    server_.reset();
  }
}

// A client's tunnel whose hello name carries the standby mark keeps its link on standby at
// the relay: a download from an origin goes over the client's other link alone. Without the
// mark the relay would spread it over both (it does not know the client's roles otherwise).
TEST_F(RelayServerTest, TunnelsMarkedStandbyCarryNoDownloadWhileAnotherLinkCan) {
  auto cert = net::makeCert();
  ASSERT_TRUE(cert);
  key_.fill(0x42);
  RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {hexEncode(key_)}};
  auto s = RelayServer::start({cfg,
                               RelayLimits{},
                               clock_,
                               [](std::string_view) {},
                               {*IpRange::parse("127.0.0.0/8")},
                               false});
  ASSERT_TRUE(s) << s.error().text;
  server_ = std::move(*s);

  // The origin: 4 MiB to its one client, then the end.
  constexpr std::size_t kBytes = 4 << 20;
  auto origin = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(origin);
  std::thread serve([&] {
    auto c = (*origin)->accept();
    if (!c) return;
    std::vector<std::uint8_t> chunk(64 << 10, 0x5a);
    for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
      if (!(*c)->write(chunk)) return;
    }
    (*c)->close();
  });

  mux::SessionId sid;
  sid.fill(9);
  auto client = mux::Session::NewSession(true, sid);
  sessions_.push_back(client);
  client->setLinkStandby("spare", true);  // as the core does for its own sending
  for (const char* name : {"main#0", "spare#0+standby"}) {
    auto cfgTls = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
    auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
    ASSERT_TRUE(tcp);
    auto conn = net::tlsConnect(std::move(*tcp), **cfgTls, net::deadlineIn(5s));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(mux::ClientHello(**conn, name, key_, sid, 5s));
    client->AddTunnel(std::move(*conn), name);
  }

  auto [local, app] = net::memPipe();
  ASSERT_TRUE(
      client->OpenStream("127.0.0.1:" + std::to_string((*origin)->port()), std::move(local)));
  (void)app->closeWrite();
  app->setReadDeadline(net::deadlineIn(20s));
  std::size_t got = 0;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = app->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  serve.join();
  EXPECT_EQ(got, kBytes);
  for (const auto& t : client->Stats()) {
    if (t.Name == "spare#0+standby") {
      EXPECT_EQ(t.RxPayload, 0u);
    } else {
      EXPECT_EQ(t.RxPayload, kBytes) << t.Name;
    }
  }
  server_->stop();
}

}  // namespace
}  // namespace lumacord::relay
