// The bonded test through the relay server (in process) over three test links, each carried
// by one TLS tunnel with the real hello, as the core's dial loops open them.
#include <gtest/gtest.h>

#include <thread>

#include "core/speed/bonded_test.h"
#include "core/speed/speed_fixture.h"
#include "mux/hello.h"
#include "net/server_cert.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/relay_server.h"
#include "util/encoding.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using testing::CapturedEvents;

class BondedRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = net::makeCert();
    ASSERT_TRUE(cert) << cert.error().text;
    key_.fill(0x37);
    relay::RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {hexEncode(key_)}};
    auto server = relay::RelayServer::start({cfg, {}, nullptr, nullptr});
    ASSERT_TRUE(server) << server.error().text;
    relay_ = std::move(*server);
    mux::SessionId id;
    id.fill(0x11);
    session_ = mux::Session::NewSession(true, id);
  }
  void TearDown() override {
    if (session_) session_->Close();
    if (relay_) relay_->stop();
  }

  void addTunnel(const std::string& name) {
    auto tls = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
    ASSERT_TRUE(tls);
    auto tcp = net::dialTcp(relay_->address(), {.timeout = 5s});
    ASSERT_TRUE(tcp) << tcp.error().text;
    auto conn = net::tlsConnect(std::move(*tcp), **tls, net::deadlineIn(5s));
    ASSERT_TRUE(conn) << conn.error().text;
    auto hello = mux::ClientHello(**conn, name, key_, session_->ID, 5s);
    ASSERT_TRUE(hello) << hello.error().text;
    session_->AddTunnel(std::move(*conn), name);
  }

  // Waits until every tunnel has measured a round trip (the first ping leaves after 1 s).
  bool roundTripsKnown() {
    for (int i = 0; i < 300; ++i) {
      auto stats = session_->Stats();
      bool all = !stats.empty();
      for (const auto& t : stats) all = all && t.MinRTT.count() > 0;
      if (all) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  mux::ServerKey key_{};
  std::unique_ptr<relay::RelayServer> relay_;
  std::shared_ptr<mux::Session> session_;
};

TEST_F(BondedRelayTest, PerLinkRatesAddUpToTheTotal) {
  for (const char* name : {"a#0", "b#0", "c#0"}) addTunnel(name);
  ASSERT_TRUE(roundTripsKnown());

  // The phases shortened tenfold; "c" is missing from the link list.
  BondedOptions opts;
  opts.timing = {.step = 25ms, .warmUp = 200ms, .markMinAge = 25ms, .full = 1050ms};
  opts.streamDeadline = 1100ms;
  opts.uploadFor = 1000ms;
  BondedDeps deps{session_, [] {
                    return std::vector<LinkInfo>{{"a", "WLAN", "127.0.0.1", 1, false},
                                                 {"b", "LAN-Kabel", "127.0.0.1", 2, false}};
                  }};
  CapturedEvents events;
  const TunnelBytes before = tunnelBytes(session_->Stats());
  TestResult r = bondedTest(deps, opts, events.writer());
  const TunnelBytes after = tunnelBytes(session_->Stats());

  EXPECT_TRUE(r.bonded);
  ASSERT_TRUE(r.links);
  ASSERT_EQ(r.links->size(), 3u);
  double down = 0, up = 0, ping = 0;
  const char* labels[] = {"WLAN", "LAN-Kabel", "c"};
  for (size_t i = 0; i < 3; ++i) {
    const LinkResult& l = (*r.links)[i];
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.name, std::string(1, char('a' + i)));
    EXPECT_EQ(l.label, labels[i]);
    // Over loopback one tunnel may deliver everything before another would deliver a frame,
    // so a link may carry nothing; every one has its round trip.
    EXPECT_GE(l.down, 0);
    EXPECT_GE(l.up, 0);
    EXPECT_GT(l.ping, 0);
    down += l.down;
    up += l.up;
    ping = ping == 0 ? l.ping : std::min(ping, l.ping);
  }
  EXPECT_GT(down, 0);
  EXPECT_GT(up, 0);
  EXPECT_DOUBLE_EQ(r.down, down);
  EXPECT_DOUBLE_EQ(r.up, up);
  EXPECT_EQ(r.ping, ping);

  // The data it moved: every link's payload both ways through both phases, the upload's
  // queued tail included (no tunnel is replaced here, so the counters' growth is exact).
  ASSERT_TRUE(r.used);
  DataUse sum;
  for (const LinkResult& l : *r.links) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(l.used);
    EXPECT_EQ(l.used->down, after.rx.at(l.name) - before.rx.at(l.name));
    EXPECT_EQ(l.used->up, after.tx.at(l.name) - before.tx.at(l.name));
    sum.down += l.used->down;
    sum.up += l.used->up;
  }
  EXPECT_EQ(*r.used, sum);
  // At least what the rates say arrived in the measured part of each phase (from the mark at
  // 0.225 s to about 1 s).
  EXPECT_GE(static_cast<double>(r.used->down), down * 1e6 / 8 * 0.7);
  EXPECT_GE(static_cast<double>(r.used->up), up * 1e6 / 8 * 0.7);

  auto all = events.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["phase"], "ping");
  auto downSeries = events.progress("down", 20);
  events.progress("up", 20);
  // The download reads until 1.1 s, past the full 1.05 s.
  ASSERT_FALSE(downSeries.empty());
  EXPECT_EQ(downSeries.back()["pct"], 1);
}

}  // namespace
}  // namespace lumacord::core
