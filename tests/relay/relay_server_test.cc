// The relay's own rules, in process: limits and the end of idle sessions (on a manual clock).
#include "relay/relay_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "mux/hello.h"
#include "net/server_cert.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "util/encoding.h"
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
    auto s = RelayServer::start({cfg, limits, clock_, [this](std::string_view l) {
                                   std::lock_guard lock(logMu_);
                                   log_ += std::string(l) + "\n";
                                 }});
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
  }

  // A TLS connection with a finished hello for session id; the answer or the error.
  Result<bool> hello(const mux::SessionId& id, std::unique_ptr<net::Conn>* keep = nullptr) {
    auto cfg = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
    auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
    if (!tcp) return fail(tcp.error());
    auto conn = net::tlsConnect(std::move(*tcp), **cfg, net::deadlineIn(5s));
    if (!conn) return fail(conn.error());
    auto r = mux::ClientHello(**conn, "t", key_, id, 5s);
    if (keep) *keep = std::move(*conn);
    return r;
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

  std::mutex logMu_;
  std::string log_;  // guarded by logMu_; declared before the server, which logs into it
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<RelayServer> server_;
  mux::ServerKey key_{};
  std::string pin_;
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
  // The session's own tasks may sleep on the same clock: the round is over once every
  // sleeper the advance woke has gone back to sleep, the reaper among them.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  const int sleepers = clock_->sleepers();
  const int calls = clock_->sleepCalls();
  clock_->advance(110s);
  ASSERT_TRUE(clock_->waitForSleepCalls(calls + sleepers));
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

TEST_F(RelayServerTest, SilentClientIsDroppedAtTheHandshakeDeadline) {
  RelayLimits limits;
  limits.handshakeTimeout = 1s;
  start(limits);
  auto tcp = net::dialTcp(server_->address(), {.timeout = 5s});
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(closedByPeer(**tcp));
  EXPECT_EQ(server_->sessionCount(), 0);
}

TEST_F(RelayServerTest, DialerKnowsItsSpecialTargets) {
  start({});
  EXPECT_TRUE(server_->dial("lumacord:down"));
  EXPECT_TRUE(server_->dial("lumacord:up"));
  EXPECT_FALSE(server_->dial("lumacord:sideways"));
  EXPECT_FALSE(server_->dial("no-port"));
}

}  // namespace
}  // namespace lumacord::relay
