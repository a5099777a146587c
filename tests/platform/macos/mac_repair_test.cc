/*
 * Checks the two macOS repairs, starting a cabled iPhone's connection and moving the main link to
 * the top of the service order, together with the parsers, the script builder and the default
 * route cache they rely on. Plain tests compare parsed lists and script text. The fixture tests
 * set up a simulated Mac, run a repair, and then check its message and the administrator prompt it
 * raised. Time comes from a manual clock, so the waits for a phone take no real seconds but need
 * another thread to move them on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/sim_mac.h"
#include "platform/macos/mac_order_repair.h"
#include "platform/macos/mac_phone_repair.h"
#include "platform/route.h"

namespace lumacord::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::SimMac;
using testing::SimMacToolRunner;

// The path starts at the source directory, so the working directory does not matter. An unreadable
// file gives empty text, which shows up as a mismatch in the comparison.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LUMACORD_SOURCE_DIR) + "/tests/platform/macos/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both parsers read the same text with different aims. The phone list leaves out "iPhone ohne
// Gerät", as there is no device to start. The order list keeps entries without a device and the
// star of a disabled one.
TEST(ServiceLists, RecordedOutput) {
  std::string text = fixture("listnetworkserviceorder.txt");
  EXPECT_EQ(parsePhoneServices(text),
            (std::vector<ServicePair>{{"iPhone USB", "en8"},
                                      {"Bob's \"Work\" iPhone (2)", "en9"},
                                      {"iPad USB", "en10"}}));  // one "*" after ")" dropped
  EXPECT_EQ(parseServiceOrder(text), (std::vector<ServicePair>{{"USB 10/100/1000 LAN", "en7"},
                                                               {"Wi-Fi", "en0"},
                                                               {"iPhone USB", "en8"},
                                                               {"Bob's \"Work\" iPhone (2)", "en9"},
                                                               {"Bluetooth PAN", "en3"},
                                                               {"*iPad USB", "en10"},  // kept here
                                                               {"iPhone ohne Gerät", ""},
                                                               {"Thunderbolt Bridge", "bridge0"},
                                                               {"Cisco VPN", ""}}));
  // A hardware port line without a name line before it yields no entry.
  EXPECT_TRUE(parseServiceOrder("(Hardware Port: Wi-Fi, Device: en0)\n").empty());
}

TEST(PhoneScript, OneAndTwoPhones) {
  // The commands are joined with semicolons so that a failing step, such as creating a service
  // that already exists, does not stop the next. The final exit 0 makes the script succeed
  // regardless; whether the phone works is judged later by its link.
  EXPECT_EQ(phoneScript({{"iPhone USB", "en8"}}),
            "/usr/sbin/networksetup -createnetworkservice 'iPhone USB' 'iPhone USB' "
            ">/dev/null 2>&1; "
            "/usr/sbin/networksetup -setnetworkserviceenabled 'iPhone USB' on; "
            "/usr/sbin/networksetup -setdhcp 'iPhone USB' >/dev/null 2>&1; "
            "/sbin/ifconfig en8 up; /usr/sbin/ipconfig set en8 DHCP; exit 0");
  std::string two = phoneScript({{"Bob's iPhone", "en8"}, {"iPad", "en9"}});
  EXPECT_NE(two.find(R"(-createnetworkservice 'Bob'\''s iPhone' 'Bob'\''s iPhone')"),
            std::string::npos);
  EXPECT_LT(two.find("ifconfig en8 up"), two.find("ifconfig en9 up"));
  EXPECT_TRUE(two.ends_with("DHCP; exit 0"));
  // "exit 0" has six characters, so finding it first at size minus 6 proves there is no earlier
  // one. An exit after the first phone would skip the second.
  EXPECT_EQ(two.find("exit 0"), two.size() - 6);  // one exit, at the end
}

// Device names go into the script without quotes, unlike service names, so only letters followed
// by digits may pass. With "en8;reboot" the shell would run a second command.
TEST(PhoneScript, DeviceNamesOfTheUsualFormOnly) {
  for (const char* ok : {"en8", "en10", "bridge0", "utun3"}) EXPECT_TRUE(isPlainDeviceName(ok));
  for (const char* bad : {"", "8en", "en8;reboot", "en8 up", "$(x)", "en-8", "en8\n"}) {
    EXPECT_FALSE(isPlainDeviceName(bad)) << bad;
  }
}

// Repairs against the simulated Mac's tools; the link list is a function of the test.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here (needs root)";
  }
  void services(json list) { mac_.setState({{"services", std::move(list)}}); }
  // Name and port are separate because a user can rename a service, and the order tests depend on
  // them differing.
  static json svc(const std::string& name, const std::string& port, const std::string& dev) {
    return {{"name", name},    {"port", port},    {"device", dev},
            {"enabled", true}, {"proxy_url", ""}, {"proxy_enabled", false}};
  }
  // The callbacks capture the fixture and the rest are pointers to its members, so the repair must
  // not outlive the test. The link list is copied under the lock because fixPhone may run on
  // another thread.
  MacPhoneRepair phone() {
    return MacPhoneRepair({&tools_, &ports_, &privileged_,
                           [this] {
                             std::lock_guard lock(linksMu_);
                             return links_;
                           },
                           [this] { ++wakes_; }, &clock_});
  }
  // Runs fixPhone on a thread and moves the manual clock one second per look.
  RepairResult fixPhoneAdvancing(MacPhoneRepair& p, int looksBeforeLink = -1) {
    RepairResult r;
    // The worker stores r before it sets done, and r is read here only after the join.
    std::atomic<bool> done = false;
    std::thread t([&] {
      r = p.fixPhone();
      done = true;
    });
    // Step the one-second pauses: wait for the look-th pause (or the end), change the world,
    // move time on.
    for (int look = 1; !done && look <= 15;) {
      // Time may move only once the worker is really in its pause; an earlier step would not count
      // towards that wait. The count starts at 1, so the clock must not have slept before in the
      // same test.
      if (clock_.sleepCalls() < look) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      // The link is added before time moves on, so the look that follows this pause finds it. The
      // default of -1 never matches, which means the link never appears.
      if (look == looksBeforeLink) {
        std::lock_guard lock(linksMu_);
        links_.push_back({"en8", "iPhone (USB)", "172.20.10.2", 8});
      }
      // At most 15 seconds are granted. A repair that waited longer would leave the join below
      // hanging.
      clock_.advance(1s);
      ++look;
    }
    t.join();
    return r;
  }

  // Each helper is built from members declared above it, so keep this order.
  SimMac mac_;
  SimMacToolRunner tools_{mac_};
  ManualClock clock_;
  HardwarePorts ports_{tools_, clock_};
  MacPrivileged privileged_{tools_};
  std::mutex linksMu_;
  std::vector<LinkInfo> links_;  // guarded by linksMu_
  std::atomic<int> wakes_ = 0;
};

// The link arrives during the third pause. Success must wake the rest of the program exactly once,
// and the script must name the phone's service but not Wi-Fi.
TEST_F(RepairTest, PhoneAppearsAfterThreeLooks) {
  services(json::array({svc("Wi-Fi", "Wi-Fi", "en0"), svc("iPhone USB", "iPhone USB", "en8")}));
  auto p = phone();
  auto r = fixPhoneAdvancing(p, 3);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, "iPhone verbunden! Es arbeitet jetzt mit.");
  EXPECT_EQ(wakes_, 1);
  ASSERT_EQ(mac_.prompts().size(), 1u);
  EXPECT_EQ(mac_.prompts()[0]["prompt"], "Lumacord möchte die iPhone-Verbindung starten.");
  EXPECT_EQ(mac_.prompts()[0]["script"], phoneScript({{"iPhone USB", "en8"}}));
}

TEST_F(RepairTest, PhoneNeverGivesInternet) {
  services(json::array({svc("iPhone USB", "iPhone USB", "en8")}));
  auto p = phone();
  auto r = fixPhoneAdvancing(p);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(
      r.msg.starts_with("Der Mac hat das iPhone gestartet, aber das iPhone gibt noch "
                        "kein Internet weiter."))
      << r.msg;
  EXPECT_EQ(wakes_, 0);
}

TEST_F(RepairTest, HardwarePortFallbackCreatesTheServiceUnderThePortName) {
  // No service belongs to a phone here, so the repair has to find en8 in the hardware port list
  // and use the port's name for the new service.
  services(json::array({svc("Wi-Fi", "Wi-Fi", "en0")}));
  mac_.setState({{"hardware_ports", json::array({{{"port", "Wi-Fi"}, {"device", "en0"}},
                                                 {{"port", "iPhone USB"}, {"device", "en8"}}})}});
  auto p = phone();
  auto r = fixPhoneAdvancing(p, 1);
  EXPECT_TRUE(r.ok) << r.msg;
  json state = mac_.state();
  EXPECT_EQ(state["services"].back()["name"], "iPhone USB");  // created by the script
  EXPECT_EQ(state["services"].back()["device"], "en8");
}

TEST_F(RepairTest, PhoneFailures) {
  services(json::array({svc("Wi-Fi", "Wi-Fi", "en0")}));
  auto p = phone();
  // Called directly, with nobody moving the clock: without a phone the repair must return before
  // its first pause. The same holds for the cancelled dialog below.
  auto r = p.fixPhone();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg,
            "Kein iPhone per Kabel gefunden. Bitte ein Datenkabel nutzen und am iPhone "
            "„Vertrauen“ tippen.");

  services(json::array({svc("iPhone USB", "iPhone USB", "en8")}));
  mac_.setState({{"admin_prompt", "cancel"}});
  r = p.fixPhone();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Konnte die iPhone-Verbindung nicht starten: Abgebrochen.");
}

// The primary link is captured by reference, so a test can change it between calls. It and the
// route must outlive the returned repair.
MacOrderRepair order(RepairTest& t, std::optional<LinkInfo>& primary, DefaultRoute& route,
                     platform::ToolRunner& tools, MacPrivileged& privileged) {
  (void)t;
  return MacOrderRepair({&tools, &privileged, [&primary] { return primary; }, &route});
}

TEST_F(RepairTest, OrderMovesPrimaryFirstAndRereadsTheRoute) {
  // The service is found by its device, en7, not by its name. Of the two on en7 only the first
  // moves, so A, B's, C, C2 becomes C, A, B's, C2.
  services(json::array({svc("A", "Wi-Fi", "en0"), svc("B's", "Bluetooth PAN", "en3"),
                        svc("C", "Ethernet", "en7"), svc("C2", "Ethernet", "en7")}));
  mac_.setState({{"default_route", "en0"}});
  std::optional<LinkInfo> primary = LinkInfo{"en7", "LAN-Kabel", "10.0.0.2", 7};
  DefaultRoute route(tools_, clock_, false);
  // This read fills the cache with en0. Without it, the later check could not show that fixOrder
  // discards the cached route.
  EXPECT_EQ(route.get(), "en0");
  auto o = order(*this, primary, route, tools_, privileged_);
  auto r = o.fixOrder();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg,
            "LAN-Kabel ist jetzt im ganzen Mac die Hauptleitung. WLAN und iPhone helfen nur noch "
            "mit.");
  ASSERT_EQ(mac_.prompts().size(), 1u);
  EXPECT_EQ(mac_.prompts()[0]["script"],
            R"(/usr/sbin/networksetup -ordernetworkservices 'C' 'A' 'B'\''s' 'C2')");
  EXPECT_EQ(mac_.prompts()[0]["prompt"],
            "Lumacord möchte LAN-Kabel als Hauptleitung im Mac ganz nach oben setzen.");
  mac_.setState({{"default_route", "en7"}});
  EXPECT_EQ(route.get(), "en7");  // read afresh although less than 3 s passed

  // Now first and routed over: nothing runs.
  r = o.fixOrder();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, "LAN-Kabel steht schon ganz oben.");
  EXPECT_EQ(mac_.prompts().size(), 1u);

  // First, but the route goes elsewhere: the unchanged order is set again.
  mac_.setState({{"default_route", "en0"}});
  // The clock has not moved, so the cache would still answer en7 and the repair would see nothing
  // to do.
  route.invalidate();
  r = o.fixOrder();
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(mac_.prompts().size(), 2u);
  EXPECT_EQ(mac_.prompts()[1]["script"],
            R"(/usr/sbin/networksetup -ordernetworkservices 'C' 'A' 'B'\''s' 'C2')");
}

TEST_F(RepairTest, OrderFailures) {
  services(json::array({svc("A", "Wi-Fi", "en0")}));
  DefaultRoute route(tools_, clock_, false);
  std::optional<LinkInfo> primary;
  auto o = order(*this, primary, route, tools_, privileged_);
  EXPECT_EQ(o.fixOrder().msg, "Keine Hauptleitung gefunden.");
  // The only service is on en0, so no service matches en7.
  primary = LinkInfo{"en7", "LAN-Kabel", "10.0.0.2", 7};
  EXPECT_EQ(o.fixOrder().msg, "Den Netzwerkdienst für LAN-Kabel habe ich in macOS nicht gefunden.");
  // This link does match service A, so the repair gets as far as the dialog.
  primary = LinkInfo{"en0", "WLAN", "10.0.0.3", 4};
  mac_.setState({{"admin_prompt", "cancel"}});
  auto r = o.fixOrder();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Konnte die Reihenfolge nicht ändern: Abgebrochen.");
}

TEST(DefaultRoute, CachedThreeSecondsFailuresToo) {
  struct Tools : platform::ToolRunner {
    Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
      ++runs;
      EXPECT_EQ(req.path, "/sbin/route");
      if (fails) return platform::ToolResult{1, "", "not in table"};
      return platform::ToolResult{0, "  interface: en0\n interface:  en5 \n", ""};
    }
    int runs = 0;
    bool fails = true;
  } tools;
  ManualClock clock;
  DefaultRoute route(tools, clock, false);
  EXPECT_EQ(route.get(), "");
  tools.fails = false;
  // An answer holds for less than 3000 ms: at 2999 ms the empty result is still returned, and at
  // exactly 3000 ms the tool runs again.
  clock.advance(2999ms);
  EXPECT_EQ(route.get(), "");  // the failed read is cached too
  clock.advance(1ms);
  EXPECT_EQ(route.get(), "en5");  // the later line wins
  EXPECT_EQ(tools.runs, 2);
  // With the last argument true, the route stays empty and no tool is started, so the count
  // remains 2.
  DefaultRoute testMode(tools, clock, true);
  EXPECT_EQ(testMode.get(), "");
  EXPECT_EQ(tools.runs, 2);
}

}  // namespace
}  // namespace lumacord::platform
