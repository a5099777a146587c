#include "core/links/links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/links/counters.h"
#include "core/links/dial.h"
#include "core/links/links_fixture.h"
#include "net/mem_pipe.h"
#include "net/tcp.h"
#include "platform/macos/hardware_ports.h"
#include "platform/macos/mac_link_scanner.h"
#include "util/encoding.h"
#include "util/json_out.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

// A tool runner that answers from a script and counts its runs.
class FakeTools : public platform::ToolRunner {
 public:
  Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
    ++runs;
    lastPath = req.path;
    lastArgs = req.args;
    if (!ok) return fail("cannot start");
    return platform::ToolResult{exitStatus, output, output};
  }
  std::atomic<int> runs = 0;
  bool ok = true;
  int exitStatus = 0;
  std::string output;
  std::string lastPath;
  std::vector<std::string> lastArgs;
};

// A fixture for the Links decisions: settings and stored results are plain members.
class LinksTest : public ::testing::Test {
 protected:
  LinksTest() : results_(::testing::TempDir() + "/links_test_nowhere") {}
  Links make(const StartValues& start) {
    return Links({&scanner_, &start, [this] { return settings_; }, &results_});
  }
  class FakeIfaces : public platform::InterfaceSource {
   public:
    Result<std::vector<platform::Interface>> list() override { return list_; }
    std::vector<platform::Interface> list_;
  } ifaces_;
  FakeTools tools_;
  ManualClock clock_;
  platform::HardwarePorts ports_{tools_, clock_};
  platform::MacLinkScanner scanner_{ifaces_, ports_};
  LinkSettings settings_;
  ResultStore results_;
  StartValues notTestMode_;
};

TEST_F(LinksTest, TestModeListsSortedTestLinks) {
  StartValues test;
  test.testLinks = NameMap{{"b", "127.0.0.1:9001"}, {"a", "127.0.0.1:9000"}};
  Links links = make(test);
  std::vector<LinkInfo> want = {{"a", "a", "127.0.0.1", 1, false},
                                {"b", "b", "127.0.0.1", 2, false}};
  EXPECT_EQ(links.listLinks(), want);
  EXPECT_EQ(tools_.runs, 0);  // no scan in test mode
  settings_.off = {"a", "zzz"};
  EXPECT_EQ(links.activeLinks(), std::vector<LinkInfo>{want[1]});
  EXPECT_TRUE(links.isOff("a"));
}

TEST_F(LinksTest, MainMode) {
  Links links = make(notTestMode_);
  for (auto [mode, main] : std::vector<std::pair<std::string, bool>>{
           {"bond", false}, {"", true}, {"Bond", true}, {"main", true}}) {
    settings_.mode = mode;
    EXPECT_EQ(links.mainMode(), main) << mode;
  }
}

TEST_F(LinksTest, PrimaryLinkChoice) {
  ifaces_.list_ = {iface("en0", true, {"192.168.1.20/24"}, 4),
                   iface("en1", true, {"10.0.0.2/8"}, 5),
                   iface("en5", true, {"172.20.10.2/28"}, 8)};
  tools_.output = "Hardware Port: Wi-Fi\nDevice: en0\nHardware Port: Ethernet\nDevice: en1\n";
  Links links = make(notTestMode_);

  // No stored result: the first wired link.
  EXPECT_EQ(links.primaryLink()->name, "en1");

  // Measured: Wi-Fi 100, LAN 80 (scores 100 and 97), iPhone 100: the first best wins.
  TestResult r;
  r.at = 1;
  r.links = std::vector<LinkResult>{{"en0", "WLAN", 100, 10, 0},
                                    {"en1", "LAN-Kabel", 80, 10, 0},
                                    {"en5", "iPhone (USB)", 100, 10, 0}};
  (void)results_.saveLast(r);  // the file cannot be written here; the result is published
  EXPECT_EQ(links.primaryLink()->name, "en0");

  // The user's choice wins while that link is on; switched off, scoring decides.
  settings_.primary = "en5";
  EXPECT_EQ(links.primaryLink()->name, "en5");
  settings_.off = {"en5"};
  EXPECT_EQ(links.primaryLink()->name, "en0");
  settings_.off = {"en0", "en1", "en5"};
  EXPECT_FALSE(links.primaryLink());
}

// Spread and the main link choose among the carrying links: the active ones without those
// the roles hold back. The user's primary is passed over while it is held back.
TEST_F(LinksTest, RouteChoiceSkipsHeldBackLinks) {
  StartValues test;
  test.testLinks =
      NameMap{{"a", "127.0.0.1:9000"}, {"b", "127.0.0.1:9001"}, {"c", "127.0.0.1:9002"}};
  std::set<std::string> held;
  Links links({&scanner_, &test, [this] { return settings_; }, &results_, [&] { return held; }});
  struct Case {
    std::set<std::string> held;
    std::vector<std::string> off;
    std::string preferred;
    std::vector<std::string> carrying;
    std::optional<std::string> primary;
  };
  const Case cases[] = {
      {{}, {}, "", {"a", "b", "c"}, "a"}, {{"a"}, {}, "", {"b", "c"}, "b"},
      {{"a"}, {}, "a", {"b", "c"}, "b"},  {{"c"}, {}, "c", {"a", "b"}, "a"},
      {{"b"}, {"a"}, "", {"c"}, "c"},     {{"a", "b", "c"}, {}, "b", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.held) + " off " + ::testing::PrintToString(c.off));
    held = c.held;
    settings_.off = c.off;
    settings_.primary = c.preferred;
    std::vector<std::string> names;
    for (const LinkInfo& l : links.carryingLinks()) names.push_back(l.name);
    EXPECT_EQ(names, c.carrying);
    auto p = links.primaryLink();
    EXPECT_EQ(p ? std::optional(p->name) : std::nullopt, c.primary);
  }
  EXPECT_EQ(links.tallyFor("a"), nullptr);  // not counted without a meter
}

TEST(ChoosePrimary, ScoringEdges) {
  std::vector<LinkInfo> active = {{"en0", "WLAN", "", 1, false},
                                  {"en1", "LAN-Kabel", "", 2, false}};
  auto down = [](std::map<std::string, double> m) {
    return [m](const std::string& n) { return m.contains(n) ? m.at(n) : 0.0; };
  };
  // An unmeasured wired link (score 1) beats a wireless link measured below 1 Mbit/s ...
  EXPECT_EQ(choosePrimary(active, "", down({{"en0", 0.99}}))->name, "en1");
  // ... ties with one at exactly 1 (the first in order wins) and loses to one above.
  EXPECT_EQ(choosePrimary(active, "", down({{"en0", 1}}))->name, "en0");
  EXPECT_EQ(choosePrimary(active, "", down({{"en0", 1.01}}))->name, "en0");
  // A measured wired link is weighted: 80 x 1.2 + 1 = 97 beats 96.
  EXPECT_EQ(choosePrimary(active, "", down({{"en0", 96}, {"en1", 80}}))->name, "en1");
  // Equal scores: the first in order.
  EXPECT_EQ(choosePrimary({active[0], {"en2", "WLAN 2", "", 3, false}}, "", down({}))->name, "en0");
  EXPECT_EQ(choosePrimary(active, "nosuch", down({}))->name, "en1");
}

TEST(Busy, ThresholdAtThreeQuarters) {
  LinkResult down100{"en0", "WLAN", 100, 0, 0};
  EXPECT_TRUE(isBusy(down100, {75e6, 0}, {}));
  EXPECT_FALSE(isBusy(down100, {75e6 - 1, 0}, {}));
  EXPECT_TRUE(isBusy(down100, {0, 0}, {75e6, 0}));  // either rate counts
  LinkResult up10{"en0", "WLAN", 0, 10, 0};
  EXPECT_FALSE(isBusy(up10, {1e9, 0}, {1e9, 0}));  // download not measured
  EXPECT_TRUE(isBusy(up10, {0, 7.5e6}, {}));
  EXPECT_FALSE(isBusy(up10, {0, 7.5e6 - 1}, {}));
  EXPECT_FALSE(isBusy({"en0", "WLAN", 0, 0, 0}, {1e12, 1e12}, {1e12, 1e12}));
}

TEST(Rates, SmoothingAndBusyFromCounters) {
  ManualClock clock;
  ResultStore results(::testing::TempDir() + "/rates_test_nowhere");
  Rates rates(clock, results);
  auto ctr = rates.ctrFor("en0");
  EXPECT_EQ(ctr, rates.ctrFor("en0"));  // one shared counter per link
  ctr->rx += 1'000'000;
  rates.sample(0.5);
  EXPECT_DOUBLE_EQ(rates.connRate("en0").down, 9.6e6);  // 0.6 x 16e6
  rates.sample(0.5);
  EXPECT_DOUBLE_EQ(rates.connRate("en0").down, 0.4 * 9.6e6);  // quiet: decays by 0.4

  LinkInfo en0{"en0", "WLAN", "", 1, false};
  EXPECT_FALSE(rates.busy(en0));  // no stored result: never busy
  TestResult r;
  r.at = 1;
  r.links = std::vector<LinkResult>{{"en0", "WLAN", 10, 0, 0}};
  (void)results.saveLast(r);
  rates.setIfRate("en0", 7.5e6, 0);
  EXPECT_TRUE(rates.busy(en0));
}

TEST(Rates, SamplingTaskRunsEveryHalfSecondOnItsClock) {
  ManualClock clock;
  ResultStore results(::testing::TempDir() + "/rates_test_nowhere");
  Rates rates(clock, results);
  auto ctr = rates.ctrFor("en0");
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&] { rates.startRates(); });
  for (auto& t : starters) t.join();
  ASSERT_TRUE(clock.waitForSleepers(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleepers(), 1);  // one sampling task however many callers
  ctr->tx += 500'000;
  clock.advance(500ms);
  for (int i = 0; i < 2000 && rates.connRate("en0").up == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_DOUBLE_EQ(rates.connRate("en0").up, 0.6 * 8e6);
}

TEST(CountConn, CountsBothWaysAndHalfClosesSafely) {
  auto [a, b] = net::memPipe();
  auto ctr = std::make_shared<ByteCtr>();
  CountConn c(std::move(a), ctr);
  std::string msg = "hello";
  ASSERT_TRUE(c.write(asBytes(msg)));
  ASSERT_TRUE(b->write(asBytes("abc")));
  std::uint8_t buf[8];
  ASSERT_EQ(c.read(buf).value_or(0), 3u);
  EXPECT_EQ(ctr->tx, 5);
  EXPECT_EQ(ctr->rx, 3);
  ASSERT_TRUE(c.closeWrite());
  EXPECT_EQ(b->read(buf).value_or(99), 5u);
  EXPECT_EQ(b->read(buf).value_or(99), 0u);

  // Over a connection without half-close: success, and the connection stays open.
  class NoHalfClose : public net::Conn {
   public:
    Result<size_t> read(std::span<std::uint8_t>) override { return 0; }
    Status write(std::span<const std::uint8_t>) override { return {}; }
    void close() override { closed = true; }
    void setReadDeadline(net::Deadline) override {}
    void setWriteDeadline(net::Deadline) override {}
    std::string localAddr() const override { return ""; }
    std::string remoteAddr() const override { return ""; }
    bool closed = false;
  };
  auto inner = std::make_unique<NoHalfClose>();
  auto* raw = inner.get();
  CountConn plain(std::move(inner), ctr);
  EXPECT_TRUE(plain.closeWrite());
  EXPECT_FALSE(raw->closed);
}

// Which family a dial over a link uses: an IPv6 server over every link with a usable IPv6
// address; names and IPv4 addresses as the link is known to work.
TEST(DialOn, AddressFamilyPerLinkAndHost) {
  const LinkInfo v4Only{"en0", "WLAN", "10.0.0.2", 4, false};
  const LinkInfo dual{"en1", "LAN-Kabel", "10.0.0.3", 5, false, "2001:db8::3"};
  const LinkInfo v6Only{"en2", "Leitung en2", "2001:db8::4", 6, true, "2001:db8::4"};
  struct Case {
    const LinkInfo& link;
    std::string host;
    std::optional<net::Network> network;  // nullopt: refused
  };
  std::vector<Case> cases = {
      {v4Only, "203.0.113.5", net::Network::kTcp4},
      {v4Only, "relay.example.org", net::Network::kTcp4},
      {v4Only, "2001:db8::1", std::nullopt},
      {dual, "203.0.113.5", net::Network::kTcp4},
      {dual, "relay.example.org", net::Network::kTcp4},
      {dual, "2001:db8::1", net::Network::kTcp6},
      {dual, "::1", net::Network::kTcp6},
      {v6Only, "2001:db8::1", net::Network::kTcp6},
      {v6Only, "relay.example.org", net::Network::kTcp6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.name + " " + c.host);
    auto n = linkNetwork(c.link, c.host);
    if (!c.network) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text, kNoIpv6Text);
    } else {
      ASSERT_TRUE(n) << n.error().text;
      EXPECT_EQ(*n, *c.network);
    }
  }
}

TEST(DialOn, TestModeUsesTestAddressesNeverTheDestination) {
  auto direct = net::Listener::listen("127.0.0.1:0");
  auto tunnel = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(direct && tunnel);
  StartValues test;
  test.testLinks = NameMap{{"a", (*tunnel)->address()}, {"b", (*tunnel)->address()}};
  test.testDirect = NameMap{{"a", (*direct)->address()}, {"b", ""}};
  LinkInfo a{"a", "a", "127.0.0.1", 1, false}, b{"b", "b", "127.0.0.1", 2, false};
  auto ca = dialOn(a, "example.invalid", 443, test);
  ASSERT_TRUE(ca) << ca.error().text;
  EXPECT_EQ((*ca)->remoteAddr(), (*direct)->address());
  auto cb = dialOn(b, "example.invalid", 443, test);  // empty test-direct entry
  ASSERT_TRUE(cb) << cb.error().text;
  EXPECT_EQ((*cb)->remoteAddr(), (*tunnel)->address());
  LinkInfo c{"c", "c", "127.0.0.1", 3, false};
  EXPECT_FALSE(dialOn(c, "example.invalid", 443, test));  // no address for this link
}

}  // namespace
}  // namespace lumacord::core
