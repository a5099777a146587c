/*
 * Checks the two repairs made through nmcli: fixPhone starts the connection of a tethered iPhone
 * and waits for its link, and fixOrder moves the default route to the main link by changing route
 * metrics. Both get their tool runner and their view of the system passed in, so the table tests
 * can compare exact command lines and messages through ScriptedNmcli. The NmRepairReal tests run
 * the same repairs on a real NetworkManager in a namespace and ask the kernel for the resulting
 * route. They must call start first, since ns_ is empty until then.
 */
#include "platform/linux/nm_repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/nm_namespace.h"
#include "platform/linux/nmcli_parse.h"
#include "util/strings.h"

namespace lumacord::platform {
namespace {

using namespace std::chrono_literals;
using testing::NmNamespace;

const std::string kNoPhoneText =
    "Kein iPhone per Kabel gefunden. Bitte ein Datenkabel nutzen und am iPhone „Vertrauen“ "
    "tippen.";
const std::string kConnected = "iPhone verbunden! Es arbeitet jetzt mit.";

// Like nmcli's result with the same text as output and as combined output, so either can feed a
// message.
platform::ToolResult exited(int status, std::string out) { return {status, out, out}; }

// Answers nmcli by its arguments (joined with blanks) and records every request.
class ScriptedNmcli final : public platform::ToolRunner {
 public:
  std::map<std::string, Result<platform::ToolResult>> answers;
  std::vector<std::string> calls;

  Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that has to return one.
    EXPECT_EQ(req.path, "/usr/bin/nmcli");
    std::string joined;
    for (const auto& a : req.args) joined += (joined.empty() ? "" : " ") + a;
    calls.push_back(joined);
    auto it = answers.find(joined);
    // An unlisted call succeeds without output. A test therefore lists only the answers that
    // matter and catches unwanted calls by comparing the recorded list.
    if (it == answers.end()) return exited(0, "");
    return it->second;
  }
};

// A clock whose sleeps pass at once, counted: the repair's looks need no real seconds.
class InstantClock final : public Clock {
 public:
  int sleeps = 0;
  SteadyTime now() const override { return now_; }
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  // Time jumps to the requested moment and never goes back, so code that waits for a deadline
  // still gets there. The event is ignored, and a request for a past moment is counted too.
  bool sleepUntil(SteadyTime t, const Event*) override {
    ++sleeps;
    if (t > now_) now_ = t;
    return true;
  }

 private:
  SteadyTime now_{};
};

// -t gives colon-separated lines and -f fixes the fields and their order. The text is also the key
// of the scripted answer, so it has to match the repair's arguments exactly.
const std::string kList = "-t -f DEVICE,TYPE,STATE,CONNECTION device";
// GENERAL.DEVICE opens the block of a device, and the route lines after it belong to that device.
const std::string kRoutes = "-t -f GENERAL.DEVICE,IP4.ROUTE,IP6.ROUTE device show";

TEST(NmPhoneRepair, Answers) {
  struct Case {
    const char* name;
    Result<platform::ToolResult> list;
    std::optional<platform::ToolResult> connect;  // answer to "device connect usb0"
    bool linkAppears;
    bool ok;
    std::string msg;
    std::vector<std::string> calls;  // after the listing
    int sleeps;
  };
  // --wait 30 limits how long nmcli itself waits for the activation, in seconds.
  const std::string connect = "--wait 30 device connect usb0";
  // The first two cases share a message: a tool that cannot be started and nmcli's exit status 8
  // both mean that there is no NetworkManager to talk to. A failing connect, by contrast, passes
  // nmcli's own text on, without its newline.
  const Case cases[] = {
      {"nmcli missing",
       fail("start /usr/bin/nmcli: No such file or directory"),
       {},
       false,
       false,
       std::string(kNoNetworkManager),
       {},
       0},
      {"NetworkManager not running",
       exited(8, "Error: NetworkManager is not running.\n"),
       {},
       false,
       false,
       std::string(kNoNetworkManager),
       {},
       0},
      {"no phone",
       exited(0, "eth1:ethernet:connected:Wired\n"),
       {},
       false,
       false,
       kNoPhoneText,
       {},
       0},
      {"a name nmcli would take for an option",
       exited(0, "-usb0:ethernet:disconnected:\n"),
       {},
       false,
       false,
       kNoPhoneText,
       {},
       0},
      {"connect fails",
       exited(0, "usb0:ethernet:disconnected:\n"),
       exited(4, "Error: Connection activation failed: No carrier.\n"),
       false,
       false,
       "Konnte die iPhone-Verbindung nicht starten: Error: Connection activation failed: No "
       "carrier.",
       {connect},
       0},
      {"connected at the first look",
       exited(0, "usb0:ethernet:disconnected:\n"),
       exited(0, "Device 'usb0' successfully activated.\n"),
       true,
       true,
       kConnected,
       {connect},
       0},
      {"already connecting: no second start",
       exited(0, "usb0:ethernet:connecting (getting IP configuration):Phone\n"),
       {},
       true,
       true,
       kConnected,
       {},
       0},
      {"never a link: 15 looks",
       exited(0, "usb0:ethernet:disconnected:\n"),
       exited(0, ""),
       false,
       false,
       "Der Rechner hat das iPhone gestartet, aber das iPhone gibt noch kein Internet weiter. Am "
       "iPhone: entsperren, Hotspot-Seite offen lassen, „Zugriff für andere erlauben“ aus- und "
       "wieder einschalten – dann nochmal „iPhone verbinden“.",
       {connect},
       14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNmcli nmcli;
    nmcli.answers.emplace(kList, c.list);
    if (c.connect) nmcli.answers.emplace(connect, *c.connect);
    InstantClock clock;
    int wakes = 0;
    // The suffix check accepts "-usb0" as well as "usb0". In the option case it is therefore the
    // repair that has to refuse the name, before it becomes an argument of nmcli.
    NmPhoneRepair repair({&nmcli, [](const std::string& d) { return d.ends_with("usb0"); },
                          [&] {
                            // eth1 is there in all cases, so a link that is not the phone's must
                            // not pass for success.
                            std::vector<LinkInfo> links = {{"eth1", "eth1", "10.1.0.2", 2}};
                            if (c.linkAppears) links.push_back({"usb0", "usb0", "10.2.0.2", 3});
                            return links;
                          },
                          [&] { ++wakes; }, &clock});
    auto r = repair.fixPhone();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.msg, c.msg);
    // The listing comes first, then the calls of the case. Comparing the whole list also catches a
    // second start when the phone is already connecting.
    std::vector<std::string> want = {kList};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(nmcli.calls, want);
    // The wake-up belongs to success only: a failed repair has no new link to announce.
    EXPECT_EQ(wakes, c.ok ? 1 : 0);
    // Pauses lie between looks, not after the last one, so 15 looks make 14 sleeps and a link
    // found at once makes none.
    EXPECT_EQ(clock.sleeps, c.sleeps);
  }
}

TEST(NmOrderRepair, Answers) {
  // The lowest metric wins. For IPv4, eth1 and usb0 stand at 100 and eth2 at 0; for IPv6, usb0 has
  // 100 and eth2 300.
  const std::string routes =
      "GENERAL.DEVICE:eth1\nIP4.ROUTE[1]:dst = 0.0.0.0/0, nh = 10.1.0.1, mt = 100\n\n"
      "GENERAL.DEVICE:usb0\nIP4.ROUTE[1]:dst = 0.0.0.0/0, nh = 10.2.0.1, mt = 100\n"
      "IP6.ROUTE[1]:dst = ::/0, nh = fd00::1, mt = 100\n\n"
      "GENERAL.DEVICE:eth2\nIP4.ROUTE[1]:dst = 0.0.0.0/0, nh = 10.3.0.1, mt = 0\n"
      "IP6.ROUTE[1]:dst = ::/0, nh = fd00::1, mt = 300\n";
  struct Case {
    const char* name;
    std::optional<LinkInfo> primary;
    Result<platform::ToolResult> shown;
    std::string routeIface;
    std::map<std::string, platform::ToolResult> modify;  // failing modify calls
    bool ok;
    std::string msg;
    std::vector<std::string> calls;
    bool refreshed;
  };
  const LinkInfo usb0{"usb0", "iPhone (USB)", "10.2.0.2", 3};
  // ghost0 does not occur in the listing. The message names the link by its label, Geist, not by
  // its device.
  const LinkInfo ghost{"ghost0", "Geist", "10.9.0.2", 9};
  // A metric cannot go below 0, so eth2, which is already there, must first be raised to 1. Then 0
  // puts usb0 ahead of it and of eth1's 100. For IPv6 usb0 gets 100, which is below eth2's 300.
  const std::string bump = "device modify eth2 ipv4.route-metric 1";
  const std::string mod = "device modify usb0 ipv4.route-metric 0 ipv6.route-metric 100";
  // The route interface decides whether there is anything to do: with "usb0" the repair stops,
  // although eth2 shows the lower IPv4 metric. Without a primary link not even the listing is
  // requested, and without a foreign default route nothing is modified.
  const Case cases[] = {
      {"no primary link",
       std::nullopt,
       exited(0, routes),
       "eth1",
       {},
       false,
       "Keine Hauptleitung gefunden.",
       {},
       false},
      {"no NetworkManager",
       usb0,
       exited(8, "Error: NetworkManager is not running."),
       "eth1",
       {},
       false,
       std::string(kNoNetworkManager),
       {kRoutes},
       false},
      {"device unknown to NetworkManager",
       ghost,
       exited(0, routes),
       "eth1",
       {},
       false,
       "Das Gerät für Geist habe ich in NetworkManager nicht gefunden.",
       {kRoutes},
       false},
      {"already the route",
       usb0,
       exited(0, routes),
       "usb0",
       {},
       true,
       "iPhone (USB) steht schon ganz oben.",
       {kRoutes},
       false},
      {"moved: others at 0 first",
       usb0,
       exited(0, routes),
       "eth2",
       {},
       true,
       "iPhone (USB) ist jetzt im ganzen Rechner die Hauptleitung. WLAN und iPhone helfen nur "
       "noch mit.",
       {kRoutes, bump, mod},
       true},
      {"modify refused",
       usb0,
       exited(0, routes),
       "eth2",
       {{mod, exited(10, "Error: Device 'usb0' not found.\n")}},
       false,
       "Konnte die Reihenfolge nicht ändern: Error: Device 'usb0' not found.",
       {kRoutes, bump, mod},
       false},
      {"nothing to beat",
       usb0,
       exited(0, "GENERAL.DEVICE:usb0\nGENERAL.DEVICE:eth1\n"),
       "",
       {},
       false,
       "Konnte die Reihenfolge nicht ändern: NetworkManager kennt keine andere Standardroute, "
       "die vor iPhone (USB) liegt.",
       {kRoutes},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNmcli nmcli;
    nmcli.answers.emplace(kRoutes, c.shown);
    // In the refused case only the second modify has an answer here; the raise of eth2 before it
    // succeeds.
    for (const auto& [args, answer] : c.modify) nmcli.answers.emplace(args, answer);
    bool refreshed = false;
    NmOrderRepair repair({&nmcli, [&] { return c.primary; }, [&] { return c.routeIface; },
                          [&] { refreshed = true; }});
    auto r = repair.fixOrder();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(nmcli.calls, c.calls);
    // The refresh must follow a completed change only. When the order is already right or a modify
    // fails, it stays out.
    EXPECT_EQ(refreshed, c.refreshed);
  }
}

// ---- With a real NetworkManager in a namespace of the test's own.

// A keyfile profile: static addresses, so that nothing waits for DHCP.
std::string profile(const std::string& file, const std::string& id, const std::string& iface, int n,
                    bool autoconnect) {
  std::string net = std::to_string(n);
  // The quoted EOF stops the shell from interpreting the text, so backslashes in an id reach the
  // file as they are.
  return "cat > /etc/NetworkManager/system-connections/" + file +
         ".nmconnection <<'EOF'\n"
         "[connection]\nid=" +
         id + "\ntype=ethernet\ninterface-name=" + iface +
         "\nautoconnect=" + (autoconnect ? "true" : "false") +
         "\n[ipv4]\nmethod=manual\naddress1=10." + net + ".0.2/24,10." + net +
         ".0.1\n[ipv6]\nmethod=manual\naddress1=fd00:" + net + "::2/64,fd00:" + net + "::1\nEOF\n";
}

// Two veth links, eth1 and usb0, with their peers in the same namespace.
std::string links() {
  // The default applies to interfaces created later, so it has to come before the links. Without
  // duplicate address detection, IPv6 addresses are usable at once. A veth end has a carrier only
  // while its peer is up, so the peers are started here; eth1 and usb0 are left to NetworkManager.
  return "sysctl -qw net.ipv6.conf.default.accept_dad=0 || true\n"
         "ip link add eth1 type veth peer name peer1\n"
         "ip link add usb0 type veth peer name peer2\n"
         "ip link set peer1 up\nip link set peer2 up\n";
}

class NmRepairReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NmNamespace::available()) GTEST_SKIP() << "needs root and NetworkManager";
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void start(const std::string& setup, bool withNm = true) {
    ns_ = std::make_unique<NmNamespace>(NmNamespace::Options{setup, withNm});
    ASSERT_EQ(ns_->error(), "");
  }
  std::vector<NmDevice> devices() {
    // The listing goes through parseNmDevices, so the parser is tried on real nmcli output too.
    return parseNmDevices(ns_->shell("nmcli -t -f DEVICE,TYPE,STATE,CONNECTION device"));
  }
  // An unlisted device gives "", which differs from "connected", so waitConnected keeps waiting
  // for it.
  std::string state(const std::string& device) {
    for (const auto& d : devices()) {
      if (d.device == device) return d.state;
    }
    return "";
  }
  // Waits (generously: NetworkManager activates profiles on its own schedule) until every
  // device is connected.
  void waitConnected(const std::vector<std::string>& names) {
    // The 60 seconds are shared by all names, not given to each. After the deadline a device is
    // still asked once more, and the first that is not connected ends the wait with its name.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (const auto& n : names) {
      while (state(n) != "connected" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(state(n), "connected") << n;
    }
  }
  // The interface the kernel routes an outside address through (a lookup: nothing is sent).
  std::string routeDev(const std::string& family, const std::string& dest) {
    auto out = ns_->shell("ip " + family + " route get " + dest);
    auto at = out.find(" dev ");
    if (at == std::string::npos) return "";
    auto rest = out.substr(at + 5);
    return rest.substr(0, rest.find(' '));
  }
  // Interfaces with an IPv4 address, as links.
  std::vector<LinkInfo> addressed() {
    std::vector<LinkInfo> out;
    std::string text = ns_->shell("ip -o -4 addr show");
    size_t pos = 0;
    while ((pos = text.find(": ", pos)) != std::string::npos) {
      auto end = text.find(' ', pos + 2);
      std::string name = text.substr(pos + 2, end - pos - 2);
      out.push_back({name, name, "", 0});
      pos = text.find('\n', pos);
      if (pos == std::string::npos) break;
    }
    return out;
  }

  std::unique_ptr<NmNamespace> ns_;
};

TEST_F(NmRepairReal, PhoneRepairConnectsTheTetheredPhone) {
  // The phone's profile has autoconnect off, so usb0 stays down until the repair starts it. Its id
  // holds a colon and backslashes, the characters that nmcli escapes in terse output.
  start(links() + profile("wired", "Wired", "eth1", 1, true) +
        profile("phone", R"(Phone: USB\\1)", "usb0", 2, false));
  waitConnected({"eth1"});
  ASSERT_EQ(state("usb0"), "disconnected");
  ManualClock clock;  // the phone's link is there at the first look: no pause
  int wakes = 0;
  NmPhoneRepair repair({&ns_->runner(), [](const std::string& d) { return d == "usb0"; },
                        [&] { return addressed(); }, [&] { ++wakes; }, &clock});
  auto r = repair.fixPhone();
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.msg, kConnected);
  EXPECT_EQ(wakes, 1);
  // The real listing, escapes and all, names the profile that was started.
  bool found = false;
  for (const auto& d : devices()) {
    if (d.device != "usb0") continue;
    found = true;
    EXPECT_EQ(d.state, "connected");
    // The keyfile's two backslashes stand for one. nmcli -t prints the name as Phone\: USB\\1, and
    // the parser has to undo both escapes.
    EXPECT_EQ(d.connection, R"(Phone: USB\1)");
  }
  EXPECT_TRUE(found);
  // nmcli returned only after the activation, so the address was there at the first look.
  EXPECT_EQ(clock.sleepCalls(), 0);
}

TEST_F(NmRepairReal, OrderRepairMovesTheDefaultRouteWithoutTouchingProfiles) {
  start(links() + profile("wired", "Wired", "eth1", 1, true) +
        profile("phone", "Phone", "usb0", 2, true));
  waitConnected({"eth1", "usb0"});
  // Both links have NetworkManager's default metric: the kernel takes the first route.
  std::string before = routeDev("-4", "192.0.2.1");
  ASSERT_TRUE(before == "eth1" || before == "usb0") << before;
  // The link that is not the route now becomes the primary one, so the repair has work to do
  // whichever way the kernel chose.
  std::string primary = before == "eth1" ? "usb0" : "eth1";
  // The profiles' text is kept for comparison: device modify may change the running device, but
  // not the files on disk.
  std::string files[] = {
      ns_->readFile("/etc/NetworkManager/system-connections/wired.nmconnection"),
      ns_->readFile("/etc/NetworkManager/system-connections/phone.nmconnection")};
  // An unreadable file would give "" before and after, and the comparison would then prove
  // nothing.
  ASSERT_NE(files[0], "");

  int refreshes = 0;
  NmOrderRepair repair({&ns_->runner(),
                        [&] {
                          return std::optional<LinkInfo>({primary, "Leitung " + primary, "", 0});
                        },
                        [&] { return routeDev("-4", "192.0.2.1"); }, [&] { ++refreshes; }});
  auto r = repair.fixOrder();
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.msg, "Leitung " + primary +
                       " ist jetzt im ganzen Rechner die Hauptleitung. WLAN und iPhone helfen nur "
                       "noch mit.");
  EXPECT_EQ(refreshes, 1);
  // NetworkManager commits the reapplied routes on its own schedule: wait for them.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // IPv4 and IPv6 routes can change at different moments, so the wait goes on until both lookups
  // name the primary link. Both addresses lie outside the links' networks, which makes the lookups
  // use the default route.
  while ((routeDev("-4", "192.0.2.1") != primary || routeDev("-6", "2001:db8::1") != primary) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(routeDev("-4", "192.0.2.1"), primary);
  EXPECT_EQ(routeDev("-6", "2001:db8::1"), primary);
  EXPECT_EQ(ns_->readFile("/etc/NetworkManager/system-connections/wired.nmconnection"), files[0]);
  EXPECT_EQ(ns_->readFile("/etc/NetworkManager/system-connections/phone.nmconnection"), files[1]);

  // A second repair finds the order right and changes nothing.
  auto again = repair.fixOrder();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.msg, "Leitung " + primary + " steht schon ganz oben.");
}

TEST_F(NmRepairReal, WithoutNetworkManagerBothRepairsSaySo) {
  start(links(), /*withNm=*/false);
  ManualClock clock;
  NmPhoneRepair phone({&ns_->runner(), [](const std::string&) { return true; },
                       [] { return std::vector<LinkInfo>(); }, [] {}, &clock});
  // A primary link is supplied on purpose: without one, fixOrder would stop with another message
  // before it asks nmcli.
  NmOrderRepair order({&ns_->runner(),
                       [] {
                         return std::optional<LinkInfo>({"eth1", "eth1", "", 0});
                       },
                       [] { return std::string(); }, [] {}});
  for (auto r : {phone.fixPhone(), order.fixOrder()}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg, kNoNetworkManager);
  }
}

}  // namespace
}  // namespace lumacord::platform
