// The core on Linux with the desktop's real services: the boost switches GNOME's proxy in a
// private session (dconf) and puts it back at quit and at the start after a crash; the
// "fixorder" command moves the default route with a real NetworkManager, and the statistics
// see "order_wrong" before and the primary link as the route afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/core_process.h"
#include "fakes/desktop_session.h"
#include "fakes/nm_namespace.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The environment that puts the core into the session as a GNOME desktop on Linux.
std::map<std::string, std::string> gnomeEnv(const DesktopSession& s) {
  std::map<std::string, std::string> env = {{"XDG_CURRENT_DESKTOP", "GNOME"},
                                            {"LUMACORD_PLATFORM", "linux"}};
  for (const auto& kv : s.env()) {
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

class LinuxSystemE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    if (!session_.error().empty()) GTEST_SKIP() << session_.error();
  }
  std::string dconf(const std::string& key) {
    auto r = session_.run("/usr/bin/dconf", {"read", key});
    return r && r->exitStatus == 0 ? r->out : "(failed)";
  }
  std::unique_ptr<CoreProcess> startCore(const std::string& dir, ArgvWrapper wrap = netnsWrap,
                                         std::string testLinks = "test=127.0.0.1:9") {
    CoreOptions opts;
    opts.dir = dir;
    opts.env = gnomeEnv(session_);
    opts.wrap = std::move(wrap);
    opts.testLinks = std::move(testLinks);
    auto core = CoreProcess::start(std::move(opts));
    if (core) {
      EXPECT_TRUE(core->waitEvent("state")) << core->errorOutput();
    }
    return core;
  }

  DesktopSession session_;
  TempDir dir_;
};

TEST_F(LinuxSystemE2E, BoostSwitchesGnomeAndQuitPutsItBack) {
  ASSERT_TRUE(session_.run("/usr/bin/dconf", {"write", "/system/proxy/mode", "'none'"}));
  auto core = startCore(dir_.path());
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->send(R"({"cmd":"boost","on":true})"));
  auto toast = core->waitEvent("toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ((*toast)["msg"], "Lumacord ist an. Verbindungen laufen über die beste Leitung.");
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["boost"], true);
  EXPECT_EQ(dconf("/system/proxy/mode"), "'auto'\n");
  std::string pac =
      "'http://127.0.0.1:" + std::to_string((*state)["port"].get<int>()) + "/proxy.pac?v=";
  EXPECT_TRUE(dconf("/system/proxy/autoconfig-url").starts_with(pac))
      << dconf("/system/proxy/autoconfig-url");

  ASSERT_TRUE(core->send(R"({"cmd":"quit"})"));
  ASSERT_TRUE(core->waitEvent("bye"));
  EXPECT_EQ(core->waitExit(), 0);
  EXPECT_EQ(dconf("/system/proxy/mode"), "'none'\n");    // an explicit value stays explicit
  EXPECT_EQ(dconf("/system/proxy/autoconfig-url"), "");  // an unset key stays unset
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proxy-vorher.json"));
}

TEST_F(LinuxSystemE2E, AfterACrashTheNextStartRestores) {
  {
    auto core = startCore(dir_.path());
    ASSERT_TRUE(core);
    ASSERT_TRUE(core->send(R"({"cmd":"boost","on":true})"));
    ASSERT_TRUE(core->waitEvent("toast"));
    ASSERT_EQ(dconf("/system/proxy/mode"), "'auto'\n");
    core->signal(SIGKILL);  // no chance to switch back
    ASSERT_TRUE(core->waitExit());
  }
  ASSERT_TRUE(std::filesystem::exists(dir_ / "proxy-vorher.json"));
  std::ofstream(dir_ / "config.json") << R"({"boost":false})";
  auto core = startCore(dir_.path());
  ASSERT_TRUE(core);
  // The restore runs before the first state event.
  EXPECT_EQ(dconf("/system/proxy/mode"), "");
  EXPECT_EQ(dconf("/system/proxy/autoconfig-url"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proxy-vorher.json"));
}

// Both links have NetworkManager's default metric; the primary one is the link the kernel
// does not route through.
TEST_F(LinuxSystemE2E, FixorderMovesTheDefaultRouteToThePrimaryLink) {
  if (!NmNamespace::available()) GTEST_SKIP() << "needs root and NetworkManager";
  std::string setup =
      "sysctl -qw net.ipv6.conf.default.accept_dad=0 || true\n"
      "ip link add eth1 type veth peer name peer1\n"
      "ip link add eth2 type veth peer name peer2\n"
      "ip link set peer1 up\nip link set peer2 up\n";
  for (int n : {1, 2}) {
    std::string i = std::to_string(n);
    setup += "cat > /etc/NetworkManager/system-connections/eth" + i +
             ".nmconnection <<'EOF'\n[connection]\nid=Kabel " + i +
             "\ntype=ethernet\ninterface-name=eth" + i + "\n[ipv4]\nmethod=manual\naddress1=10." +
             i + ".0.2/24,10." + i + ".0.1\n[ipv6]\nmethod=ignore\nEOF\n";
  }
  NmNamespace ns({setup, true});
  ASSERT_EQ(ns.error(), "");
  auto routeDev = [&] {
    auto out = ns.shell("ip route get 192.0.2.1");  // a lookup: nothing is sent
    auto at = out.find(" dev ");
    return at == std::string::npos ? std::string()
                                   : out.substr(at + 5, out.find(' ', at + 5) - at - 5);
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ns.shell("ip route show default").find("eth2") == std::string::npos ||
         ns.shell("ip route show default").find("eth1") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ns.shell("nmcli device");
    std::this_thread::sleep_for(100ms);
  }
  std::string before = routeDev();
  std::string primary = before == "eth1" ? "eth2" : "eth1";
  std::ofstream(dir_ / "config.json") << json{{"primary", primary}, {"boost", true}}.dump();

  auto core = startCore(
      dir_.path(), [&](const std::vector<std::string>& argv) { return ns.wrap(argv); }, "");
  ASSERT_TRUE(core);
  // With the boost on (restored from the settings) in main-link mode, the statistics see the
  // route going over the other link.
  auto waitStats = [&](const std::function<bool(const json&)>& want) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until;) {
      auto ev = core->waitEvent("stats", 5s);
      if (ev && want(*ev)) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitStats([&](const json& ev) {
    return ev["order_wrong"] == true && ev["route_iface"] == before;
  })) << core->errorOutput();

  ASSERT_TRUE(core->send(R"({"cmd":"fixorder"})"));
  auto fixed = core->waitEvent("fixorder", 60s);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)["ok"], true) << fixed->dump();
  // The link's label names the interface (a veth has no device to tell its kind).
  std::string msg = (*fixed)["msg"];
  EXPECT_NE(msg.find(primary), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(
      " ist jetzt im ganzen Rechner die Hauptleitung. WLAN und iPhone helfen nur noch mit."))
      << msg;
  EXPECT_TRUE(waitStats(
      [&](const json& ev) { return ev["order_wrong"] == false && ev["route_iface"] == primary; }));
  EXPECT_EQ(routeDev(), primary);

  ASSERT_TRUE(core->send(R"({"cmd":"quit"})"));
  ASSERT_TRUE(core->waitEvent("bye"));
  EXPECT_EQ(dconf("/system/proxy/mode"), "");  // the boost's proxy switched back
}

}  // namespace
}  // namespace lumacord::testing
