// The two macOS repairs on the simulated Mac, with the core scanning the real interfaces of
// a network namespace made by the test (no default route): "fixphone" brings a prepared
// interface up through the fake ifconfig and ipconfig, and "fixorder" moves the primary
// link's service to the top, after which the statistics show the new route at once.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/core_process.h"
#include "fakes/sim_mac.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json service(const std::string& name, const std::string& port, const std::string& dev) {
  return {{"name", name},    {"port", port},    {"device", dev},
          {"enabled", true}, {"proxy_url", ""}, {"proxy_enabled", false}};
}

class RepairE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
  }

  // Starts the core outside test mode on the simulated Mac; `prepare` runs in the new
  // namespace first (shell text).
  void startCore(const std::string& prepare) {
    CoreOptions opts;
    opts.testLinks = "";  // scan the namespace's interfaces
    opts.wrap = [this, prepare](const std::vector<std::string>& argv) {
      return mac_.wrap(argv, prepare);
    };
    core_ = CoreProcess::start(std::move(opts));
    ASSERT_TRUE(core_);
    ASSERT_TRUE(core_->waitEvent("state")) << core_->errorOutput();
  }

  SimMac mac_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(RepairE2E, FixPhoneBringsThePreparedInterfaceUp) {
  mac_.setState({{"services", json::array({service("Wi-Fi", "Wi-Fi", "en0"),
                                           service("iPhone USB", "iPhone USB", "en8")})},
                 {"hardware_ports", json::array({{{"port", "Wi-Fi"}, {"device", "en0"}},
                                                 {{"port", "iPhone USB"}, {"device", "en8"}}})},
                 {"dhcp", {{"en8", "172.20.10.2/28"}}},
                 {"admin_required", true}});
  // The phone's interface exists but is down and has no address (a veth: no dummy driver
  // is needed).
  startCore("ip link add en8 type veth peer name p8");
  ASSERT_TRUE(core_->send(R"({"cmd":"diag"})"));
  auto diag = core_->waitEvent("diag");
  ASSERT_TRUE(diag);
  bool waiting = false;
  for (const auto& i : (*diag)["ifaces"]) {
    if (i["name"] == "en8") waiting = i["why"] == "iPhone angesteckt, aber Hotspot nicht aktiv";
  }
  EXPECT_TRUE(waiting) << diag->dump();

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(core_->send(R"({"cmd":"fixphone"})"));
  auto ev = core_->waitEvent("fixphone", 20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(),
            R"({"ev":"fixphone","msg":"iPhone verbunden! Es arbeitet jetzt mit.","ok":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(mac_.prompts().size(), 1u);
  EXPECT_EQ(mac_.prompts()[0]["prompt"], "Lumacord möchte die iPhone-Verbindung starten.");
  bool ifconfigAsAdmin = false;
  for (const auto& c : mac_.calls()) {
    if (c["tool"] == "ifconfig")
      ifconfigAsAdmin = c["admin"] == true && c["args"] == json({"en8", "up"});
  }
  EXPECT_TRUE(ifconfigAsAdmin);
}

TEST_F(RepairE2E, FixOrderPutsThePrimaryServiceFirst) {
  mac_.setState(
      {{"services", json::array({service("Wi-Fi", "Wi-Fi", "en0"),
                                 service("Bob's LAN", "USB 10/100/1000 LAN", "en7")})},
       {"hardware_ports", json::array({{{"port", "USB 10/100/1000 LAN"}, {"device", "en7"}}})},
       {"default_route", "en0"}});
  startCore(
      "ip link add en7 type veth peer name p7 && ip addr add 10.77.0.2/24 dev en7 && "
      "ip link set en7 up");
  // The statistics read the default route through a 3 s cache: fill it with Wi-Fi first.
  std::optional<json> stats;
  for (int i = 0; i < 10; ++i) {
    stats = core_->waitEvent("stats", 5s);
    if (!stats || (*stats)["route_iface"] == "en0") break;
  }
  ASSERT_TRUE(stats);
  ASSERT_EQ((*stats)["route_iface"], "en0") << stats->dump();

  ASSERT_TRUE(core_->send(R"({"cmd":"fixorder"})"));
  auto ev = core_->waitEvent("fixorder", 20s);
  ASSERT_TRUE(ev);
  // The repair drops the cached route: the statistics show the LAN as the route with the next
  // tick or the one after (a tick may have read the route just before the repair), well
  // before the cache would have run out.
  const auto repaired = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    stats = core_->waitEvent("stats", 5s);
    if (!stats || (*stats)["route_iface"] == "en7") break;
  }
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["route_iface"], "en7") << stats->dump();
  EXPECT_LT(std::chrono::steady_clock::now() - repaired, 2500ms);
  EXPECT_EQ((*ev)["ok"], true) << ev->dump();
  EXPECT_EQ((*ev)["msg"],
            "LAN-Kabel ist jetzt im ganzen Mac die Hauptleitung. WLAN und iPhone helfen nur noch "
            "mit.");
  json services = mac_.state()["services"];
  EXPECT_EQ(services[0]["name"], "Bob's LAN");
  EXPECT_EQ(services[1]["name"], "Wi-Fi");
  ASSERT_EQ(mac_.prompts().size(), 1u);
  EXPECT_EQ(mac_.prompts()[0]["script"],
            R"(/usr/sbin/networksetup -ordernetworkservices 'Bob'\''s LAN' 'Wi-Fi')");
}

}  // namespace
}  // namespace lumacord::testing
