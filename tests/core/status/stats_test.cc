/*
 * Tests the traffic statistics from the bottom up: parsing of tool output, the pure rules for
 * state, order and mode, the background ping, and then the loop that joins them into one event per
 * tick. In the StatsTest fixture FakeMac answers for the system tools, Sources for settings and
 * tunnels, and ManualClock for the time. A test fills these members, builds the loop with make(),
 * hands it the links with publishLinks() and calls tick() with a time of its choice. Rates are
 * differences between two ticks, so a first tick only sets the base. Members shared with other
 * threads are guarded by mu_.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/links/direct_ping.h"
#include "core/links/link_stat.h"
#include "core/links/links_fixture.h"
#include "core/status/stats_loop.h"
#include "e2e/temp_dir.h"
#include "platform/macos/mac_counters.h"
#include "platform/macos/mac_link_scanner.h"
#include "platform/macos/mac_route.h"
#include "platform/route.h"
#include "util/json_out.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::TempDir;
using nlohmann::json;

// Waits (in real time) until cond holds; false after 10 s.
bool eventually(const std::function<bool()>& cond) {
  // Uses the real clock because a ManualClock moves only when a test advances it, while background
  // threads need real time to finish.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, for a condition that became true during the final sleep.
  return cond();
}

// ---------------------------------------------------------------- interface counters

TEST(ParseNetstat, RecordedOutput) {
  // Each pair is received bytes, then sent bytes.
  platform::IfCounterMap want = {
      {"lo0", {402514538, 402514538}},  // link rows without an address
      {"gif0", {0, 0}},                 // "*": down, stored without it
      {"stf0", {0, 0}},
      {"anpi0", {0, 0}},
      {"en3", {0, 0}},
      {"ap1", {0, 0}},
      {"en0", {48918276383, 2981645912}},  // the link row, not the address rows
      {"awdl0", {992816, 1563620}},
      {"llw0", {0, 0}},
      {"bridge0", {0, 0}},
      {"utun0", {0, 544}},
      {"en5", {95342910, 8873201}},
      {"en8", {987654321, 12345678}},
  };
  EXPECT_EQ(platform::parseNetstat(fixture("netstat_ibn.txt")), want);
}

TEST(ParseNetstat, RowsThatDoNotCount) {
  struct Case {
    const char* name;
    std::string text;
    platform::IfCounterMap want;
  };
  // A link row without an address has ten fields, with the received bytes in the sixth and the
  // sent bytes in the ninth. A row whose counter is not plain digits or exceeds 64 bits is dropped
  // whole. One trailing star is removed from the name before duplicates are looked for, so "en0*"
  // counts as a second en0 and its 300 and 400 are ignored, not added. A line of more than 64 KiB
  // ends the parse, which is why en5 after it is missing but en0 before it stays.
  const Case cases[] = {
      {"seven fields", "en0 1500 <Link#4> 1 0 100 200\n", {}},
      {"address row", "en0 1500 10.0.0 10.0.0.2 1 - 100 2 - 200 -\n", {}},
      {"sign", "en0 1500 <Link#4> 1 0 -100 2 0 200 0\n", {}},
      {"plus sign", "en0 1500 <Link#4> 1 0 +100 2 0 200 0\n", {}},
      {"not a number", "en0 1500 <Link#4> 1 0 1e3 2 0 200 0\n", {}},
      {"overflow", "en0 1500 <Link#4> 1 0 18446744073709551616 2 0 200 0\n", {}},
      {"largest",
       "en0 1500 <Link#4> 1 0 18446744073709551615 2 0 0 0\n",
       {{"en0", {18446744073709551615u, 0}}}},
      {"first row per name",
       "en0 1500 <Link#4> 1 0 100 2 0 200 0\nen0* 1500 <Link#9> 1 0 300 2 0 400 0\n",
       {{"en0", {100, 200}}}},
      {"one star only", "en0** 1500 <Link#4> 1 0 1 2 0 2 0\n", {{"en0*", {1, 2}}}},
      {"tabs and CRLF", "en0\t1500\t<Link#4>\t1\t0\t100\t2\t0\t200\t0\r\n", {{"en0", {100, 200}}}},
      {"no final newline", "en0 1500 <Link#4> 1 0 100 2 0 200 0", {{"en0", {100, 200}}}},
      {"overlong line ends the parse",
       "en0 1500 <Link#4> 1 0 100 2 0 200 0\n" + std::string(64 * 1024 + 1, 'x') +
           "\nen5 1500 <Link#5> 1 0 1 2 0 2 0\n",
       {{"en0", {100, 200}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::parseNetstat(c.text), c.want);
  }
}

TEST(ParseNetstat, EveryTruncationParses) {
  std::string text = fixture("netstat_ibn.txt");
  // Runs from the empty text to the complete one. The results are not compared; the parser only
  // has to survive input that is cut anywhere, even inside a number or a tag.
  for (size_t n = 0; n <= text.size(); ++n)
    (void)platform::parseNetstat(std::string_view(text).substr(0, n));
}

// A Mac whose tools answer from members: netstat, route and networksetup.
class FakeMac : public platform::ToolRunner {
 public:
  // Looks the answer up by path alone, whatever the arguments. A path without an answer is a tool
  // that cannot be started, which differs from one that ran and returned a non-zero status.
  Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so runs that could not start are counted too.
    calls_.push_back(req.path + args(req.args));
    auto it = outputs_.find(req.path);
    if (it == outputs_.end()) return fail("cannot start " + req.path);
    // The same text fills both output members, so it does not matter which of them the caller
    // reads.
    return platform::ToolResult{it->second.first, it->second.second, it->second.second};
  }
  // Replaces an earlier answer for the same path.
  void answer(const std::string& path, std::string out, int status = 0) {
    std::lock_guard lock(mu_);
    outputs_[path] = {status, std::move(out)};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    outputs_.erase(path);
  }
  // Returns a copy, so the caller can walk through it while other threads go on running tools.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Puts a space before each argument, which gives "/usr/sbin/netstat -ibn" for a single one.
  static std::string args(const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += " " + x;
    return s;
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> outputs_;  // guarded by mu_
  std::vector<std::string> calls_;                              // guarded by mu_
};

// These must equal the requested paths exactly, because FakeMac finds its answers by them.
constexpr const char* kNetstat = "/usr/sbin/netstat";
constexpr const char* kRoute = "/sbin/route";
constexpr const char* kNetworksetup = "/usr/sbin/networksetup";

TEST(IfCounters, OneRunOfTheToolNoneInTestMode) {
  FakeMac mac;
  // No value means that counters are not used at all; an empty map, as below, means that they were
  // wanted but could not be read.
  EXPECT_EQ(platform::ifCounters(mac, true), std::nullopt);
  EXPECT_TRUE(mac.calls().empty());
  EXPECT_EQ(platform::ifCounters(mac, false), platform::IfCounterMap{});  // cannot start
  // The output is complete, but the exit status of 1 must be enough to discard it.
  mac.answer(kNetstat, fixture("netstat_ibn.txt"), 1);
  EXPECT_EQ(platform::ifCounters(mac, false), platform::IfCounterMap{});  // failed
  mac.answer(kNetstat, fixture("netstat_ibn.txt"));
  auto counters = platform::ifCounters(mac, false);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->at("en5"), (platform::IfBytes{95342910, 8873201}));
  // Three calls outside test mode gave three runs: no retry after a failure and no cached result.
  EXPECT_EQ(mac.calls(), std::vector<std::string>(3, "/usr/sbin/netstat -ibn"));
}

TEST(DefaultRouteOutput, RecordedOutput) {
  EXPECT_EQ(platform::parseDefaultRoute(fixture("route_get_default.txt")), "en0");
}

// ---------------------------------------------------------------- the pure rules

mux::TunnelStat tunnel(std::string name, std::uint64_t rx = 0, std::uint64_t tx = 0) {
  mux::TunnelStat t;
  t.Name = std::move(name);
  t.RxPayload = rx;
  t.TxPayload = tx;
  return t;
}

// The count and the flag are set separately, because a tunnel that stalled earlier can be healthy
// now.
mux::TunnelStat stalled(std::string name, int stalls, bool isStalled) {
  mux::TunnelStat t = tunnel(std::move(name));
  t.Stalls = stalls;
  t.Stalled = isStalled;
  return t;
}

// Each case makes several rules possible, so the expected state shows which one goes first.
TEST(LinkState, FirstRuleThatApplies) {
  const std::vector<mux::TunnelStat> healthy = {stalled("a#0", 1, false)};
  // The link shows the sum over its tunnels, 3 + 1 = 4, and one stalled tunnel is enough to make
  // the whole link stalled.
  const std::vector<mux::TunnelStat> oneStalled = {stalled("a#0", 3, true),
                                                   stalled("a#1", 1, false)};
  struct Case {
    const char* name;
    bool on;
    StateFacts facts;
    LinkStat want;  // state, msg, conns, stalls
  };
  // Builds only the four members that applyState is tested for; the others are not compared.
  auto want = [](std::string state, std::string msg = "", std::int64_t conns = 0,
                 std::int64_t stalls = 0) {
    LinkStat s;
    s.state = std::move(state);
    s.msg = std::move(msg);
    s.conns = conns;
    s.stalls = stalls;
    return s;
  };
  // With boost, main mode and the primary link the state is "main" despite its tunnels; taking
  // away only the boost turns it into "bonded". Without a server the boost decides between
  // "spread" and "ready", and "ready" drops the 3 connections. runError has three meanings: a text
  // is an error, an empty text is a run without one, and no value is no run. The last two both
  // read as "connecting".
  const Case cases[] = {
      {"off, whatever else",
       false,
       {.boost = true, .mainMode = true, .isPrimary = true, .tunnels = healthy},
       want("off")},
      {"primary in main-link mode, even with tunnels",
       true,
       {.boost = true, .mainMode = true, .isPrimary = true, .hasServer = true, .tunnels = healthy},
       want("main")},
      {"primary, boost off",
       true,
       {.mainMode = true, .isPrimary = true, .hasServer = true, .tunnels = healthy},
       want("bonded", "", 0, 1)},
      {"no server, boost on",
       true,
       {.boost = true, .mainMode = true, .spreadConns = 3},
       want("spread", "", 3)},
      {"no server, boost off", true, {.spreadConns = 3}, want("ready")},
      {"tunnels with the boost off",
       true,
       {.hasServer = true, .tunnels = healthy},
       want("bonded", "", 0, 1)},
      {"a stalled tunnel",
       true,
       {.boost = true, .hasServer = true, .tunnels = oneStalled},
       want("stalled", "", 0, 4)},
      {"run with an error",
       true,
       {.boost = true, .hasServer = true, .runError = "Server-Schlüssel abgelehnt"},
       want("error", "Server-Schlüssel abgelehnt")},
      {"run without an error",
       true,
       {.boost = true, .hasServer = true, .runError = ""},
       want("connecting")},
      {"no run", true, {.boost = true, .hasServer = true}, want("connecting")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStat s;
    // The switch is read from the LinkStat itself and not from the facts, so it must be set before
    // applyState.
    s.on = c.on;
    applyState(s, c.facts);
    EXPECT_EQ(s.state, c.want.state);
    EXPECT_EQ(s.msg, c.want.msg);
    EXPECT_EQ(s.conns, c.want.conns);
    EXPECT_EQ(s.stalls, c.want.stalls);
  }
}

TEST(LinkOrder, RankThenListOrderAndShares) {
  EXPECT_EQ(rank("LAN-Kabel"), 0);
  EXPECT_EQ(rank("WLAN 2"), 1);
  EXPECT_EQ(rank("iPhone (USB)"), 2);
  EXPECT_EQ(rank("Handy"), 2);
  // The comparison is case-sensitive: "lan" does not count as a cable. Labels that are not known
  // go last.
  for (const char* other : {"iPad (USB)", "Bluetooth", "Leitung en7", "lan", "Thunderbolt 1"}) {
    EXPECT_EQ(rank(other), 3) << other;
  }
  std::vector<LinkStat> links;
  // The rates add up to 4, so the shares are 1/4, 2/4, 0, 1/4 and 0 before sorting. The two Wi-Fi
  // links have equal rank and must keep their order.
  for (auto [label, down] : std::vector<std::pair<std::string, double>>{
           {"LAN-Kabel", 1}, {"iPhone (USB)", 2}, {"WLAN", 0}, {"Bluetooth", 1}, {"WLAN 2", 0}}) {
    LinkStat s;
    s.label = label;
    s.down = down;
    links.push_back(s);
  }
  // Sorts the list in place and fills in the shares, so each share has to travel with its link.
  finishLinks(links);
  std::vector<std::string> labels;
  std::vector<double> shares;
  for (const auto& l : links) {
    labels.push_back(l.label);
    shares.push_back(l.share);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"LAN-Kabel", "WLAN", "WLAN 2", "iPhone (USB)", "Bluetooth"}));
  EXPECT_EQ(shares, (std::vector<double>{0.25, 0, 0, 0.5, 0.25}));

  // With a total of 0 there is nothing to divide by, and the shares must stay 0 instead of
  // becoming NaN.
  for (auto& l : links) l.down = 0;
  for (auto& l : links) l.share = 0;
  finishLinks(links);
  for (const auto& l : links) EXPECT_EQ(l.share, 0);
}

TEST(StatsMode, ModeAndServiceOrder) {
  // The first argument wins: false gives "off" whatever follows. A true second one gives "main"
  // even with 4 tunnels. Only then does the count choose between "bonded" and "spread".
  EXPECT_EQ(statsMode(false, true, 4), "off");
  EXPECT_EQ(statsMode(true, true, 4), "main");
  EXPECT_EQ(statsMode(true, false, 1), "bonded");
  EXPECT_EQ(statsMode(true, false, 0), "spread");

  struct Case {
    bool boost, main;
    const char *primary, *route;
    bool wrong;
  };
  // The order is wrong only if the first two flags are set, both names are known and they differ.
  // The other rows each break one of these conditions.
  const Case cases[] = {
      {true, true, "en0", "en5", true},   {false, true, "en0", "en5", false},
      {true, false, "en0", "en5", false}, {true, true, "en0", "en0", false},
      {true, true, "", "en5", false},     {true, true, "en0", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orderWrong(c.boost, c.main, c.primary, c.route), c.wrong)
        << c.boost << c.main << c.primary << "/" << c.route;
  }
}

// The fallback is chosen for each tunnel, and the minimum is taken afterwards. In the third check
// the values are 20 ms and, for lack of a MinRTT, 15 ms, so 15 ms wins. In the last one the first
// tunnel counts as 20 ms although its RTT is 5 ms, and the second as 30 ms.
TEST(TunnelPing, SmallestPositiveMinRttElseRtt) {
  auto t = [](mux::Nanos minRtt, mux::Nanos rtt) {
    mux::TunnelStat s;
    s.MinRTT = minRtt;
    s.RTT = rtt;
    return s;
  };
  using V = std::vector<mux::TunnelStat>;
  EXPECT_EQ(tunnelPing(V{}), 0ns);
  EXPECT_EQ(tunnelPing(V{t(0ns, 0ns)}), 0ns);
  EXPECT_EQ(tunnelPing(V{t(20ms, 25ms), t(0ns, 15ms)}), 15ms);
  EXPECT_EQ(tunnelPing(V{t(20ms, 5ms), t(-1ns, 30ms)}), 20ms);
}

// The member order of a link is fixed, and msg, conns and stalls are left out while they are empty
// or 0. role and month_bytes are written even at their defaults.
TEST(StatsJson, LinkKeysAndTheEvent) {
  LinkStat plain{.name = "en0",
                 .label = "WLAN",
                 .ip = "10.0.0.2",
                 .on = true,
                 .state = "bonded",
                 .down = 1e6,
                 .up = 2.5,
                 .ping = 12.345,
                 .share = 1,
                 .boosts = 800};
  EXPECT_EQ(lumacord::json::compactInOrder(toJson(plain)),
            R"({"name":"en0","label":"WLAN","ip":"10.0.0.2","on":true,"state":"bonded",)"
            R"("down":1000000,"up":2.5,"ping":12.345,"share":1,"boost_down":800,)"
            R"("role":"normal","month_bytes":0})");
  LinkStat full = plain;
  full.msg = "Server nicht erreichbar";
  full.conns = 2;
  full.stalls = 4;
  full.role = "metered";
  full.monthBytes = 123456789;
  EXPECT_EQ(lumacord::json::compactInOrder(toJson(full)),
            R"({"name":"en0","label":"WLAN","ip":"10.0.0.2","on":true,"state":"bonded",)"
            R"("msg":"Server nicht erreichbar","down":1000000,"up":2.5,"ping":12.345,)"
            R"("share":1,"boost_down":800,"conns":2,"stalls":4,"role":"metered",)"
            R"("month_bytes":123456789})");

  // An event without links has null instead of an empty list, and its keys are sorted, unlike
  // those of a link written in order.
  StatsEvent none;
  none.mode = "off";
  EXPECT_EQ(lumacord::json::compact(toJson(none)),
            R"({"boost_down":0,"boost_up":0,"down":0,"ev":"stats","links":null,"mode":"off",)"
            R"("order_wrong":false,"phone_waiting":false,"route_iface":"","streams":0,)"
            R"("tunnels":0,"up":0})");
  none.links = {plain};
  EXPECT_EQ(toJson(none)["links"][0]["name"], "en0");
}

// Only a port named after a phone or tablet counts, and only while it is not in use; an idle
// Ethernet port is no reason to wait.
TEST(PhoneWaiting, APhonePortWithoutALink) {
  platform::IfaceDiag phoneDown{.name = "en5", .port = "iPhone USB", .used = false};
  platform::IfaceDiag phoneUp{.name = "en5", .port = "iPhone USB", .used = true};
  platform::IfaceDiag lanDown{.name = "en0", .port = "Ethernet", .used = false};
  EXPECT_TRUE(phoneWaiting({lanDown, phoneDown}));
  EXPECT_FALSE(phoneWaiting({lanDown, phoneUp}));
  EXPECT_TRUE(phoneWaiting({{.name = "en6", .port = "iPad", .used = false}}));
  EXPECT_FALSE(phoneWaiting({}));
}

// ---------------------------------------------------------------- the direct ping

TEST(DirectPing, BackgroundProbesAtMostEveryThreeSeconds) {
  // Cuts to whole microseconds without rounding: 1,234,567 ns gives 1.234 ms, and 999 ns gives 0.
  EXPECT_EQ(toMillis(1'234'567ns), 1.234);
  EXPECT_EQ(toMillis(999ns), 0);

  ManualClock clock;
  // Atomic because the probe runs on another thread while the test reads and changes these values.
  std::atomic<int> probes = 0;
  std::atomic<std::int64_t> result = 1'234'567;  // nanoseconds
  DirectPing ping(
      [&](const LinkInfo&) {
        ++probes;
        return std::chrono::nanoseconds(result.load());
      },
      clock);
  const LinkInfo en0{"en0", "WLAN", "10.0.0.2", 4, false};
  EXPECT_EQ(ping.get(en0), 0);  // nothing measured yet; the first probe starts
  // Polling with get() starts no further probe, because the manual clock stands still meanwhile.
  // That keeps the count below at exactly 1.
  ASSERT_TRUE(eventually([&] { return ping.get(en0) == 1.234; }));
  EXPECT_EQ(probes, 1);
  clock.advance(3s);
  // Changed before the next probe can start, so that probe is sure to see the new value.
  result = -1;
  EXPECT_EQ(ping.get(en0), 1.234);  // 3 s are not more than 3 s: no probe
  clock.advance(1ns);
  EXPECT_EQ(ping.get(en0), 1.234);  // starts the next probe, whose result comes later
  // -1 stands for a failed probe, which differs from 0 for a link not measured yet.
  ASSERT_TRUE(eventually([&] { return ping.get(en0) == -1; }));  // failed
  result = 3'000'000;
  clock.advance(4s);
  (void)ping.get(en0);
  ASSERT_TRUE(eventually([&] { return ping.get(en0) == 3; }));
  result = 0;  // a probe that gives nothing counts as failed too
  clock.advance(4s);
  (void)ping.get(en0);
  ASSERT_TRUE(eventually([&] { return ping.get(en0) == -1; }));
  // One probe at the start, one after 3 s plus 1 ns, and one after each of the two steps of 4 s.
  EXPECT_EQ(probes, 4);

  const LinkInfo en5{"en5", "iPhone (USB)", "172.20.10.3", 8, false};
  result = 2'000'000;
  // The clock has not moved since the last probe of en0, so a shared timer would hold this one
  // back.
  EXPECT_EQ(ping.get(en5), 0);  // each link has its own spacing
  EXPECT_TRUE(eventually([&] { return ping.get(en5) == 2; }));
  EXPECT_EQ(probes, 5);
}

TEST(DirectPing, ASlowProbeNeverDelaysTheCallerAndMayOverlapTheNext) {
  ManualClock clock;
  // Holds the probes in place until the test lets them go. Declared outside the block, so it
  // outlives the DirectPing whose probes wait on it.
  Event release;
  std::atomic<int> running = 0, most = 0;
  {
    DirectPing ping(
        [&](const LinkInfo&) {
          int now = ++running;
          most = std::max(most.load(), now);
          release.wait();
          --running;
          return std::chrono::nanoseconds(5'000'000);
        },
        clock);
    const LinkInfo en0{"en0", "WLAN", "10.0.0.2", 4, false};
    EXPECT_EQ(ping.get(en0), 0);
    // Just past the spacing of 3 s, so the second probe may start although the first is still
    // blocked.
    clock.advance(3001ms);
    EXPECT_EQ(ping.get(en0), 0);
    // Both must be running before the release; otherwise the first could end before the second
    // begins, and no overlap would be seen.
    ASSERT_TRUE(eventually([&] { return running == 2; }));
    release.fire();
  }  // the destructor waited for both probes
  // Had the destructor not waited, a probe could still be running here and use local variables
  // that are about to go away.
  EXPECT_EQ(running, 0);
  EXPECT_EQ(most, 2);
}

// ---------------------------------------------------------------- the loop

// netstat -ibn output with one link row per interface, in the Mac's column layout.
std::string netstat(
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& rows) {
  std::string out =
      "Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs "
      "    Obytes  Coll\n";
  int n = 1;
  // The running number gives each row its own link index and address. The packet counts are fixed,
  // since only the byte columns matter to the parser.
  for (const auto& [name, rx, tx] : rows) {
    char line[256];
    std::snprintf(
        line, sizeof line,
        "%-10s 1500  <Link#%-2d>   84:2f:57:5b:2e:%02x %8d %5d %10llu %8d %5d %10llu %5d\n",
        name.c_str(), n, n, 100, 0, static_cast<unsigned long long>(rx), 100, 0,
        static_cast<unsigned long long>(tx), 0);
    out += line;
    ++n;
  }
  return out;
}

// A statistics loop over fakes: the Mac's tools and interfaces, the link manager's published
// state, the session's tunnels, the settings and the spread table are plain members.
class StatsTest : public ::testing::Test {
 protected:
  // results_ and rates_ take references or paths from members declared above them, so the order of
  // declaration matters.
  StatsTest() : results_(dir_.path()), rates_(clock_, results_) {}

  // A loop in test mode over the test links (names -> addresses), or over the interfaces.
  StatsLoop& make(std::optional<NameMap> testLinks = std::nullopt) {
    // The old loop goes first, because it points to links_ and route_, which are replaced below.
    loop_.reset();
    // Given test links switch start_ to test mode, so this must come before route_ is built from
    // testMode().
    start_.testLinks = std::move(testLinks);
    // The settings are read through a callback under mu_, so a test can change linkSettings_ after
    // the loop is built.
    links_ = std::make_unique<Links>(Links::Deps{&scanner_, &start_,
                                                 [this] {
                                                   std::lock_guard lock(mu_);
                                                   return linkSettings_;
                                                 },
                                                 &results_});
    route_ = std::make_unique<platform::DefaultRoute>(mac_, clock_, start_.testMode());
    StatsLoop::Deps d;
    d.links = links_.get();
    d.sources = &sources_;
    d.rates = &rates_;
    d.defaultRoute = route_.get();
    d.counters = &counters_;
    // Outside test mode the answer is 12,345,678 ns, which appears as a ping of 12.345 ms. In test
    // mode it is 0, which DirectPing would report as a failure, so an unwanted probe would show up
    // as -1.
    d.probe = [this](const LinkInfo&) { return start_.testMode() ? 0ns : 12'345'678ns; };
    d.clock = &clock_;
    d.events = &events_;
    loop_ = std::make_unique<StatsLoop>(std::move(d));
    // The reference is valid only until the next call of make().
    return *loop_;
  }

  // The published list of the link manager from the links' own list.
  void publishLinks() {
    // Fetched before the lock is taken: Links reads its settings through a callback that locks mu_
    // itself, and a std::mutex must not be locked twice by one thread.
    auto list = links_->listLinks();
    std::lock_guard lock(mu_);
    published_.linkList = list;
  }

  // The pointer leads into the event, so it lasts only as long as the event does. For an event
  // returned by tick() and passed in directly, that is the end of the full expression.
  const LinkStat* find(const StatsEvent& ev, const std::string& name) {
    for (const auto& l : ev.links) {
      if (l.name == name) return &l;
    }
    ADD_FAILURE() << "no link " << name;
    return nullptr;
  }

  // A Mac with a wired link (en0), Wi-Fi (en1) and an iPhone whose hotspot is off (en5).
  void threeInterfaces() {
    mac_.answer(kNetworksetup,
                "Hardware Port: Ethernet\nDevice: en0\n\nHardware Port: Wi-Fi\nDevice: en1\n\n"
                "Hardware Port: iPhone USB\nDevice: en5\n");
    // en5 is down and has no address, so it gives no link but still counts as a phone port. It
    // must stay at index 2, where a later test switches it on.
    ifaces_.list_ = {iface("en0", true, {"192.168.178.20/24"}, 4),
                     iface("en1", true, {"10.0.0.2/8"}, 5), iface("en5", false, {}, 8)};
  }

  // Parses inside the lock, because the loop's thread may be adding lines at the same time.
  std::vector<json> lines() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& l : lines_) out.push_back(json::parse(l));
    return out;
  }

  TempDir dir_;
  ManualClock clock_;
  FakeMac mac_;
  // The list has no lock, so tests change it only between their own calls of tick(), with no
  // started loop.
  struct FakeIfaces : platform::InterfaceSource {
    Result<std::vector<platform::Interface>> list() override { return list_; }
    std::vector<platform::Interface> list_;
  } ifaces_;
  platform::HardwarePorts ports_{mac_, clock_};
  platform::MacLinkScanner scanner_{ifaces_, ports_};
  platform::MacCounters counters_{mac_};
  ResultStore results_;
  Rates rates_;
  StartValues start_;

  std::mutex mu_;
  LinkSettings linkSettings_;                   // guarded by mu_
  PublishedLinks published_;                    // guarded by mu_
  StatsSettings cfg_;                           // guarded by mu_
  std::vector<mux::TunnelStat> tunnels_;        // guarded by mu_
  std::map<std::string, std::int64_t> spread_;  // guarded by mu_
  std::vector<std::string> lines_;              // guarded by mu_
  // After start() this is called on the loop's thread, hence the lock around lines_.
  EventWriter events_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};

  // The link manager's published state, the session's tunnels, the settings and the spread
  // table: the members above, under mu_.
  class Sources final : public StatsSources {
   public:
    explicit Sources(StatsTest& t) : t_(t) {}
    // Like the other getters here, returns a copy made under mu_, so the loop never works on data
    // that a test is changing.
    PublishedLinks published() override {
      std::lock_guard lock(t_.mu_);
      return t_.published_;
    }
    StatsSettings settings() override {
      std::lock_guard lock(t_.mu_);
      return t_.cfg_;
    }
    std::vector<mux::TunnelStat> tunnels() override {
      std::lock_guard lock(t_.mu_);
      return t_.tunnels_;
    }
    // A fixed number that the test mode test expects to find in the event.
    std::int64_t streams() override { return 3; }
    std::map<std::string, std::int64_t> spreadActive() override {
      std::lock_guard lock(t_.mu_);
      return t_.spread_;
    }

   private:
    StatsTest& t_;
  } sources_{*this};

  std::unique_ptr<Links> links_;
  std::unique_ptr<platform::DefaultRoute> route_;
  std::unique_ptr<StatsLoop> loop_;  // last: its probes use everything above
};

TEST_F(StatsTest, InterfaceRatesFromTheCountersOfTwoTicks) {
  threeInterfaces();
  // Without test links the loop reads the interface counters, so netstat decides the rates here.
  StatsLoop& loop = make();
  publishLinks();
  {
    std::lock_guard lock(mu_);
    // Set after publishLinks(), so the switch must be read from the settings at the time of the
    // tick.
    linkSettings_.off = {"en1"};
  }
  // The tests pass their own times to tick(), so the rates depend on these and not on how far
  // clock_ has moved.
  SteadyTime t = clock_.now();
  mac_.answer(kNetstat, netstat({{"en0", 1000, 500}, {"en1", 7000, 7000}}));
  StatsEvent first = loop.tick(t);
  EXPECT_EQ(first.down, 0);  // nothing to compare with yet
  EXPECT_EQ(first.up, 0);

  // en1 received 50,000 and sent 25,000 bytes more than before, which gives 400,000 and 200,000
  // bit/s over one second. en0 sent 12,500 more, which gives 100,000.
  mac_.answer(kNetstat, netstat({{"en0", 126000, 13000}, {"en1", 57000, 32000}}));
  StatsEvent ev = loop.tick(t + 1s);
  ASSERT_EQ(ev.links.size(), 2u);
  const LinkStat* en0 = find(ev, "en0");
  const LinkStat* en1 = find(ev, "en1");
  ASSERT_TRUE(en0 && en1);
  EXPECT_EQ(en0->down, 1e6);  // 125,000 bytes in one second
  EXPECT_EQ(en0->up, 1e5);
  // A switched-off link keeps its rates and its direct ping.
  EXPECT_FALSE(en1->on);
  EXPECT_EQ(en1->state, "off");
  EXPECT_EQ(en1->down, 4e5);
  EXPECT_EQ(en1->up, 2e5);
  EXPECT_EQ(ev.down, 1.4e6);
  EXPECT_EQ(ev.up, 3e5);
  EXPECT_DOUBLE_EQ(en0->share + en1->share, 1);
  // Shares count received traffic only, and the switched-off link is part of the total.
  EXPECT_DOUBLE_EQ(en0->share, 1e6 / 1.4e6);

  // The interface rates reach the busy test: 1 Mbit/s against a measured 1.2 Mbit/s.
  TestResult r;
  r.at = 1;
  r.links = std::vector<LinkResult>{{"en0", "LAN-Kabel", 1.2, 0, 0}};
  ASSERT_TRUE(results_.saveLast(r));
  EXPECT_TRUE(rates_.busy(LinkInfo{"en0"}));

  // Two seconds later en0's counter went back (a re-created interface): 0 for one tick, then
  // right again; en1's rate is over the whole two seconds.
  mac_.answer(kNetstat, netstat({{"en0", 100, 13000}, {"en1", 257000, 32000}}));
  // en1 received 200,000 bytes more in two seconds: 200,000 * 8 / 2 = 800,000 bit/s. Dividing by a
  // fixed second would give twice that.
  ev = loop.tick(t + 3s);
  EXPECT_EQ(find(ev, "en0")->down, 0);
  EXPECT_EQ(find(ev, "en0")->up, 0);
  EXPECT_EQ(find(ev, "en1")->down, 8e5);
  EXPECT_FALSE(rates_.busy(LinkInfo{"en0"}));
  mac_.answer(kNetstat, netstat({{"en0", 62600, 13000}, {"en1", 257000, 32000}}));
  // The lower counter of 100 became the new base, so 62,500 bytes more give 500,000 bit/s. Keeping
  // the old base would leave the rate at 0 until the counter had caught up.
  EXPECT_EQ(find(loop.tick(t + 4s), "en0")->down, 5e5);

  // netstat fails: no interface rates at all in that tick.
  mac_.answer(kNetstat, "", 1);
  ev = loop.tick(t + 5s);
  EXPECT_EQ(ev.down, 0);
  EXPECT_EQ(find(ev, "en1")->down, 0);

  // The switched-off link has its direct ping too.
  EXPECT_TRUE(eventually([&] { return find(loop.tick(t + 5s), "en1")->ping == 12.345; }));
}

TEST_F(StatsTest, RouteInterfaceServiceOrderAndTheWaitingPhone) {
  threeInterfaces();
  struct Case {
    const char* name;
    bool boost;
    std::string mode, route;
    bool wrong;
  };
  // Only the first case has every condition for a wrong order; each of the others takes away one.
  const Case cases[] = {
      {"default route over Wi-Fi, primary is the cable", true, "", "en1", true},
      {"default route over the primary", true, "", "en0", false},
      {"bonded mode", true, "bond", "en1", false},
      {"boost off", false, "", "en1", false},
      {"no default route", true, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.route.empty()) {
      // A failing route tool leads to an empty interface name, and an unknown route is not
      // reported as a wrong order.
      mac_.answer(kRoute, "", 1);
    } else {
      mac_.answer(kRoute, "   route to: default\n  interface: " + c.route + "\n");
    }
    {
      std::lock_guard lock(mu_);
      cfg_.boost = c.boost;
      linkSettings_.mode = c.mode;
    }
    StatsLoop& loop = make();  // a fresh route cache
    publishLinks();
    StatsEvent ev = loop.tick(clock_.now());
    EXPECT_EQ(ev.routeIface, c.route);
    EXPECT_EQ(ev.orderWrong, c.wrong);
    EXPECT_TRUE(ev.phoneWaiting);  // en5: an iPhone port, down
    // The links in display order: the cable before Wi-Fi.
    ASSERT_EQ(ev.links.size(), 2u);
    EXPECT_EQ(ev.links[0].label, "LAN-Kabel");
    EXPECT_EQ(ev.links[1].label, "WLAN");
  }
  // The route is read at most every 3 s.
  auto routeCalls = [&] {
    auto calls = mac_.calls();
    return std::count(calls.begin(), calls.end(), "/sbin/route -n get default");
  };
  // Taken before the ticks, so that only the runs of the new loop are counted.
  auto before = routeCalls();
  StatsLoop& loop = make();
  publishLinks();
  // All four ticks happen at the same clock time, so one run of the tool must serve them all.
  for (int i = 0; i < 4; ++i) loop.tick(clock_.now());
  EXPECT_EQ(routeCalls(), before + 1);

  ifaces_.list_[2] = iface("en5", true, {"172.20.10.3/28"}, 8);  // hotspot on
  // Replaces the loop, so the reference from before is no longer valid and the next check goes
  // through loop_.
  make();
  publishLinks();
  EXPECT_FALSE(loop_->tick(clock_.now()).phoneWaiting);
}

TEST_F(StatsTest, TestModeShowsTunnelRatesStatesAndPings) {
  // Four links, one for each state that is tested: a bonded, b stalled, c with an error and d
  // still connecting.
  StatsLoop& loop = make(NameMap{{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}});
  publishLinks();
  auto minRtt = [](mux::TunnelStat t, mux::Nanos min, mux::Nanos rtt) {
    t.MinRTT = min;
    t.RTT = rtt;
    return t;
  };
  {
    std::lock_guard lock(mu_);
    cfg_ = {.boost = true, .hasServer = true};
    linkSettings_.mode = "bond";
    published_.runErrors = {{"c", "Server-Schlüssel abgelehnt"}, {"d", ""}};
    // A tunnel belongs to the link named before its "#". "zz" fits no link and adds to none, but
    // it is part of the total of 5 tunnels.
    tunnels_ = {minRtt(tunnel("a#0", 1000, 100), 20'000'999ns, 25ms),
                minRtt(tunnel("a#1", 500, 50), 0ns, 15'500'000ns), stalled("b#0", 3, true),
                stalled("b#1", 1, false), tunnel("zz")};
  }
  SteadyTime t = clock_.now();
  StatsEvent ev = loop.tick(t);
  // There is no earlier tick to compare with, so the bytes already counted must not appear as a
  // burst.
  EXPECT_EQ(ev.boostDown, 0);
  {
    std::lock_guard lock(mu_);
    // The two tunnels of link a are added up: 125,000 bytes * 8 / 0.5 s = 2,000,000 bit/s.
    tunnels_[0].RxPayload += 100'000;
    tunnels_[1].RxPayload += 25'000;
    tunnels_[0].TxPayload += 5'000;
  }
  ev = loop.tick(t + 500ms);
  const LinkStat* a = find(ev, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, "bonded");
  EXPECT_EQ(a->boosts, 2e6);      // 125,000 bytes in half a second
  EXPECT_EQ(a->down, a->boosts);  // test mode: no interface counters
  EXPECT_EQ(a->up, 8e4);          // 5,000 bytes sent in half a second
  EXPECT_EQ(a->ping, 15.5);  // the smaller of MinRTT 20.000999 ms and the RTT of the other
  EXPECT_EQ(a->share, 1);
  EXPECT_EQ(ev.boostDown, 2e6);
  EXPECT_EQ(ev.boostUp, 8e4);
  EXPECT_EQ(ev.down, 2e6);
  EXPECT_EQ(ev.up, 8e4);
  EXPECT_EQ(find(ev, "b")->state, "stalled");
  EXPECT_EQ(find(ev, "b")->stalls, 4);
  EXPECT_EQ(find(ev, "c")->state, "error");
  EXPECT_EQ(find(ev, "c")->msg, "Server-Schlüssel abgelehnt");
  EXPECT_EQ(find(ev, "d")->state, "connecting");
  EXPECT_EQ(ev.tunnels, 5);
  EXPECT_EQ(ev.streams, 3);
  EXPECT_EQ(ev.mode, "bonded");
  EXPECT_EQ(ev.routeIface, "");
  EXPECT_FALSE(ev.phoneWaiting);
  EXPECT_TRUE(mac_.calls().empty());  // no tool runs in test mode

  // Test links reach only the relay: a link without tunnels is not probed and its ping stays
  // "not measured" (0), never the failure (-1) that would read as a broken link.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(4s);  // past the direct probe's spacing each time
    auto e = loop.tick(clock_.now());
    EXPECT_EQ(find(e, "c")->ping, 0);
    EXPECT_EQ(find(e, "d")->ping, 0);
  }
  EXPECT_EQ(find(loop.tick(clock_.now()), "a")->ping, 15.5);  // tunnels: never probed

  // A tunnel that went away makes its link's sum smaller: 0 for that tick, then right again.
  {
    std::lock_guard lock(mu_);
    // Without a#0 the received sum of the link falls from 126,500 to 25,500 bytes. A plain
    // unsigned difference would wrap round to a huge rate.
    tunnels_.erase(tunnels_.begin());
  }
  EXPECT_EQ(find(loop.tick(t + 1s), "a")->boosts, 0);
  {
    std::lock_guard lock(mu_);
    // Index 0 is now a#1. Its 1,000 bytes give 8,000 bit/s only if the smaller sum was taken as
    // the new base.
    tunnels_[0].RxPayload += 1000;
  }
  EXPECT_EQ(find(loop.tick(t + 2s), "a")->boosts, 8000);
}

TEST_F(StatsTest, NoServerMeansSpreadOrReady) {
  StatsLoop& loop = make(NameMap{{"a", "x"}, {"b", "x"}});
  publishLinks();
  {
    std::lock_guard lock(mu_);
    // Replaces all settings, which leaves hasServer at its default of no server.
    cfg_ = {.boost = true};
    linkSettings_.mode = "bond";
    // "gone" is in the spread table but is not a link, so it must not disturb the counts of the
    // links that exist.
    spread_ = {{"a", 2}, {"gone", 1}};
  }
  StatsEvent ev = loop.tick(clock_.now());
  EXPECT_EQ(ev.mode, "spread");
  EXPECT_EQ(find(ev, "a")->state, "spread");
  EXPECT_EQ(find(ev, "a")->conns, 2);
  EXPECT_EQ(find(ev, "b")->conns, 0);
  {
    std::lock_guard lock(mu_);
    // The spread table still holds 2 connections for a, yet "ready" must show 0.
    cfg_.boost = false;
  }
  ev = loop.tick(clock_.now());
  EXPECT_EQ(ev.mode, "off");
  EXPECT_EQ(find(ev, "a")->state, "ready");
  EXPECT_EQ(find(ev, "a")->conns, 0);
}

TEST_F(StatsTest, NoLinkAtAll) {
  StatsLoop& loop = make();
  StatsEvent ev = loop.tick(clock_.now());
  EXPECT_TRUE(ev.links.empty());
  EXPECT_TRUE(toJson(ev)["links"].is_null());
  // Rates are not negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(ev.down + ev.up + ev.boostDown + ev.boostUp, 0);
}

TEST_F(StatsTest, TheLoopEmitsOnceASecondOfItsClock) {
  StatsLoop& loop = make(NameMap{{"a", "x"}});
  publishLinks();
  loop.start();
  for (size_t n = 1; n <= 3; ++n) {
    // Waits until the loop has entered its nth sleep. If the clock were advanced earlier, the
    // sleep would start after the step and last a second longer.
    ASSERT_TRUE(clock_.waitForSleepCalls(static_cast<int>(n)));
    // The loop sleeps before it emits, so round n has sent nothing yet.
    EXPECT_EQ(lines().size(), n - 1);
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return lines().size() == n; }));
  }
  json ev = lines().back();
  // An event has its 12 keys even when values are 0 or empty.
  EXPECT_EQ(ev.size(), 12u) << ev.dump();
  EXPECT_EQ(ev["ev"], "stats");
  EXPECT_EQ(ev["links"][0]["name"], "a");
  // The default settings have neither boost nor server, which makes a switched-on link "ready".
  EXPECT_EQ(ev["links"][0]["state"], "ready");
}

}  // namespace
}  // namespace lumacord::core
