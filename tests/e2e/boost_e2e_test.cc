// The boost as the user meets it, on the simulated Mac with the real relay: import the relay's
// join code, switch the boost on (every enabled service points at our PAC file), reach an
// origin through the proxy bonded over the tunnels, switch off (every service back exactly as
// before), forget the server, and turn bad codes away without touching the network.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/proxy/proxy_fixture.h"
#include "e2e/core_process.h"
#include "e2e/curl.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "fakes/sim_mac.h"
#include "util/encoding.h"
#include "util/join_code.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// For what a loaded machine may take several seconds over: tunnels up, a boost switched.
constexpr std::chrono::milliseconds kSlowWait{30'000};

json service(const std::string& name, const std::string& dev, bool enabled, const std::string& url,
             bool proxyOn) {
  return {{"name", name},       {"port", name},     {"device", dev},
          {"enabled", enabled}, {"proxy_url", url}, {"proxy_enabled", proxyOn}};
}

std::string randomBody(size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class BoostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
    // -v: the test reads from the log that streams went through the relay.
    relay_ = RelayProcess::start({.serveArgs = {"-allow-dest", "127.0.0.0/8", "-v"}});
    ASSERT_TRUE(relay_);
    services_ = json::array({service("Wi-Fi", "en0", true, "http://wpad.example/p.pac", true),
                             service("Bob's iPhone", "en5", true, "", false),
                             service("Bluetooth PAN", "en3", false, "", false)});
    mac_.setState({{"services", services_}, {"admin_required", true}});
    // Two test links, both leading to the relay; the core shares the relay's namespace.
    CoreOptions opts;
    opts.testLinks = "a=" + relay_->address() + ",b=" + relay_->address();
    opts.wrap = [this](const std::vector<std::string>& argv) {
      return mac_.wrapJoining(relay_->pid(), argv);
    };
    core_ = CoreProcess::start(std::move(opts));
    ASSERT_TRUE(core_);
    auto state = core_->waitEvent("state");
    ASSERT_TRUE(state) << core_->errorOutput();
    proxy_ = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());
  }

  json macServices() { return mac_.state()["services"]; }

  SimMac mac_;
  json services_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<CoreProcess> core_;
  std::string proxy_;
};

TEST_F(BoostE2E, ImportBoostCarryBondedRestoreForget) {
  ASSERT_TRUE(core_->send(R"({"cmd":"mode","mode":"bond"})"));
  ASSERT_TRUE(core_->waitEvent("state"));
  ASSERT_TRUE(core_->send(json{{"cmd", "import"}, {"code", relay_->joinCodeText()}}.dump()));
  auto imported = core_->waitEvent("import");
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["ok"], true) << imported->dump();
  auto state = core_->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["server"], json({{"host", "127.0.0.1"}}));
  // Tunnels come up on both links. On a loaded machine a hello can miss its deadline and the
  // dial loop backs off, and switching the boost runs a simulated Mac's tool per service:
  // the waits leave room for both.
  ASSERT_TRUE(relay_->waitLog("/a#0 opened", kSlowWait));
  ASSERT_TRUE(relay_->waitLog("/b#1 opened", kSlowWait));

  ASSERT_TRUE(core_->send(R"({"cmd":"boost","on":true})"));
  auto toast = core_->waitEvent("toast", kSlowWait);
  ASSERT_TRUE(toast);
  EXPECT_EQ((*toast)["msg"], "Lumacord ist an. Alle Leitungen arbeiten gebündelt zusammen.");
  state = core_->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["boost"], true);
  json on = macServices();
  std::string pac = "http://" + proxy_ + "/proxy.pac?v=";
  for (int i : {0, 1}) {
    EXPECT_TRUE(on[i]["proxy_url"].get<std::string>().starts_with(pac)) << on[i].dump();
    EXPECT_EQ(on[i]["proxy_enabled"], true);
  }
  EXPECT_EQ(on[2], services_[2]);        // a disabled service is left alone
  ASSERT_EQ(mac_.prompts().size(), 1u);  // the switch needed administrator rights once

  // HTTP, CONNECT and SOCKS5 through the proxy reach a local origin, bonded.
  std::string body = randomBody(300000);
  std::unique_ptr<core::Origin> origin;
  {
    InNetnsOf in(relay_->pid());  // the origin's sockets live in the shared namespace
    ASSERT_TRUE(in.ok());
    origin = std::make_unique<core::Origin>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        "\r\n\r\n");
  }
  std::string url = "http://" + origin->address() + "/file";
  const std::vector<std::vector<std::string>> clients = {
      {"-x", "http://" + proxy_, url},
      {"-p", "-x", "http://" + proxy_, url},
      {"--socks5", proxy_, url},
  };
  for (const auto& args : clients) {
    SCOPED_TRACE(args[0]);
    auto r = curl(core_->pid(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), body.size());
    EXPECT_TRUE(r.out == body);
  }
  EXPECT_EQ(origin->connections(), 3u);
  EXPECT_TRUE(relay_->waitLog("to " + origin->address()));  // they went through the relay

  ASSERT_TRUE(core_->send(R"({"cmd":"boost","on":false})"));
  toast = core_->waitEvent("toast", kSlowWait);
  ASSERT_TRUE(toast);
  EXPECT_EQ((*toast)["msg"], "Lumacord ist aus. Der Mac surft wieder normal.");
  ASSERT_TRUE(core_->waitEvent("state"));
  // Every service exactly as before: Wi-Fi back to its own PAC file, the others off.
  json off = macServices();
  EXPECT_EQ(off[0], services_[0]);
  EXPECT_EQ(off[1]["proxy_enabled"], false);
  EXPECT_EQ(off[2], services_[2]);

  size_t toasts = 0;
  for (const auto& e : core_->events()) toasts += e["ev"] == "toast";
  ASSERT_TRUE(core_->send(R"({"cmd":"forget-server"})"));
  auto s1 = core_->waitEvent("state");
  auto s2 = core_->waitEvent("state");
  ASSERT_TRUE(s1 && s2);
  EXPECT_FALSE(s2->contains("server"));
  EXPECT_EQ((*s2)["boost"], false);
  size_t toastsAfter = 0;
  for (const auto& e : core_->events()) toastsAfter += e["ev"] == "toast";
  EXPECT_EQ(toastsAfter, toasts);
}

TEST_F(BoostE2E, BadCodesAreRefusedWithoutNetworkAccess) {
  auto code = relay_->code();
  std::string k63 = encodeJoinCode({code.host, code.port, code.key.substr(1), code.pin});
  std::string padded = relay_->joinCodeText() + "=";
  std::string logBefore = relay_->errorOutput();
  for (const auto& bad : {k63, padded}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(core_->send(json{{"cmd", "import"}, {"code", bad}}.dump()));
    auto ev = core_->waitEvent("import");
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["ok"], false);
    EXPECT_EQ((*ev)["msg"], "Dieser Beitrittscode ist nicht gültig.");
  }
  EXPECT_EQ(relay_->errorOutput(), logBefore);  // nobody knocked at the relay
}

// A relay that its clients reach on IPv6: it listens on ":443" (one socket for both
// families) and its join code, from -init -host ::1, says host ::1. The core imports the code
// (its probe goes to [::1]:443), both test links lead to [::1]:443, and a download through
// the core's proxy comes back byte-exact, bonded over tunnels that the relay sees coming
// from ::1.
TEST(BoostIPv6E2E, BondsOverARelayReachedOnIPv6) {
  LUMACORD_REQUIRE_NETNS();
  if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
  auto relay =
      RelayProcess::start({.host = "::1", .serveArgs = {"-allow-dest", "127.0.0.0/8", "-v"}});
  ASSERT_TRUE(relay);
  ASSERT_EQ(relay->code().host, "::1");
  EXPECT_TRUE(relay->waitLog("listening on [::]:443")) << relay->errorOutput();
  SimMac mac;
  mac.setState({{"services", json::array({service("Wi-Fi", "en0", true, "", false)})}});
  const std::string to = "[::1]:" + std::to_string(relay->code().port);
  CoreOptions opts;
  opts.testLinks = "a=" + to + ",b=" + to;
  opts.wrap = [&](const std::vector<std::string>& argv) {
    return mac.wrapJoining(relay->pid(), argv);
  };
  auto core = CoreProcess::start(std::move(opts));
  ASSERT_TRUE(core);
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state) << core->errorOutput();
  const std::string proxy = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());

  ASSERT_TRUE(core->send(R"({"cmd":"mode","mode":"bond"})"));
  ASSERT_TRUE(core->waitEvent("state"));
  ASSERT_TRUE(core->send(json{{"cmd", "import"}, {"code", relay->joinCodeText()}}.dump()));
  auto imported = core->waitEvent("import", kSlowWait);
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["ok"], true) << imported->dump();
  state = core->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["server"], json({{"host", "::1"}}));
  for (const char* tunnel : {"/a#0", "/a#1", "/b#0", "/b#1"}) {
    EXPECT_TRUE(relay->waitLog(std::string(tunnel) + " opened from [::1]:", kSlowWait))
        << tunnel << "\n"
        << relay->errorOutput();
  }
  ASSERT_TRUE(core->send(R"({"cmd":"boost","on":true})"));
  for (;;) {
    state = core->waitEvent("state", kSlowWait);
    ASSERT_TRUE(state) << "the boost did not switch on";
    if ((*state)["boost"] == true) break;
  }

  std::string body = randomBody(4 << 20);
  std::unique_ptr<core::Origin> origin;
  {
    InNetnsOf in(relay->pid());  // the origin listens in the shared namespace
    ASSERT_TRUE(in.ok());
    origin = std::make_unique<core::Origin>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        "\r\n\r\n");
  }
  auto r = curl(core->pid(), {"-x", "http://" + proxy, "http://" + origin->address() + "/file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), body.size());
  EXPECT_TRUE(r.out == body);
  EXPECT_TRUE(relay->waitLog("to " + origin->address()));  // it went through the relay
  // Every tunnel, and the import's probe, reached the relay on ::1 and nothing on IPv4.
  EXPECT_EQ(relay->errorOutput().find("from 127.0.0.1:"), std::string::npos)
      << relay->errorOutput();
  EXPECT_EQ(core->stop(), 0);
}

// A core that ended without switching off left "proxy-vorher.json": the next start restores
// the services before its first state event, then switches on again for the saved boost.
TEST(BoostRestoreE2E, LeftoverSavedProxyIsRestoredAtStart) {
  LUMACORD_REQUIRE_NETNS();
  if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
  SimMac mac;
  std::string ours = "http://127.0.0.1:18765/proxy.pac?v=1";
  mac.setState({{"services", json::array({service("Wi-Fi", "en0", true, ours, true),
                                          service("LAN", "en7", true, ours, true)})}});
  TempDir dir;
  std::ofstream(dir / "proxy-vorher.json")
      << R"([{"service":"Wi-Fi","url":"http://wpad.example/p.pac","enabled":true},)"
      << R"({"service":"LAN","url":"","enabled":false}])";
  std::ofstream(dir / "config.json") << R"({"boost":true})";
  CoreOptions opts;
  opts.dir = dir.path();
  opts.wrap = [&mac](const std::vector<std::string>& argv) { return mac.wrap(argv); };
  auto core = CoreProcess::start(std::move(opts));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  // The restore ran before the first state event: its calls come before any switch-on.
  auto calls = mac.calls();
  size_t firstSet = calls.size(), restoreWiFi = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string args = calls[i]["args"].dump();
    if (restoreWiFi == calls.size() && args.find("wpad.example") != std::string::npos) {
      restoreWiFi = i;
    }
    if (firstSet == calls.size() && args.find("proxy.pac?v=") != std::string::npos &&
        args.find("-setautoproxyurl") != std::string::npos) {
      firstSet = i;
    }
  }
  ASSERT_LT(restoreWiFi, calls.size()) << "no restore of Wi-Fi's own PAC URL";
  EXPECT_LT(restoreWiFi, firstSet);
  // Then the saved boost switches the services on again, saving the restored settings.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end &&
         !mac.state()["services"][0]["proxy_url"].get<std::string>().starts_with(
             "http://127.0.0.1:18765/proxy.pac?v=")) {
    std::this_thread::sleep_for(20ms);
  }
  json s = mac.state()["services"];
  EXPECT_NE(s[0]["proxy_url"], ours);  // a fresh URL
  EXPECT_TRUE(s[0]["proxy_url"].get<std::string>().starts_with("http://127.0.0.1:18765/"));
  auto saved = json::parse(std::ifstream(dir / "proxy-vorher.json"));
  EXPECT_EQ(saved[0]["url"], "http://wpad.example/p.pac");
}

}  // namespace
}  // namespace lumacord::testing
