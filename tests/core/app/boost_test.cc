// The boost switch, join codes and forgetting the server, against the simulated Mac's tools
// and a probe the test controls.
#include "core/app/boost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/sim_mac.h"
#include "platform/macos/mac_privileged.h"
#include "platform/macos/mac_proxy_switch.h"
#include "util/encoding.h"
#include "util/join_code.h"

namespace lumacord::core {
namespace {

using nlohmann::json;
using testing::SimMac;
using testing::SimMacToolRunner;

// 64 characters is the length of 32 bytes in hex. The length matters: ImportRejections shows that
// a code with a 63-character key is refused.
const std::string kKey(64, 'a');
const std::string kPin(64, 'b');

class BoostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so neither the directory nor the test body is reached;
    // TearDown still runs and copes with a missing directory.
    if (!SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here (needs root)";
    std::filesystem::create_directories(dir_);
    settings_.loadCfg();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Hands over the collected events and leaves the list empty, so each call gives only what came
  // since the last one. Tests also call it just to discard events.
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> names(const std::vector<json>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e["ev"]);
    return out;
  }
  // The choice as the settings hold it. What the system's proxy is really set to is read from
  // mac_.state() instead.
  bool boostSaved() {
    return settings_.read([](const Config& c) { return c.boost; });
  }

  // The order of these members matters: dir_ is built from mac_, the tools and the proxy switch
  // use what stands above them, and boost_ comes last because it holds pointers to the others and
  // must be destroyed first.
  SimMac mac_;
  std::string dir_ = mac_.stateDir() + "/core";
  SimMacToolRunner tools_{mac_};
  platform::MacPrivileged privileged_{tools_};
  platform::MacProxySwitch proxy_{tools_, privileged_, dir_};
  Settings settings_{dir_};
  std::mutex mu_;
  std::vector<json> events_;  // guarded by mu_
  EventWriter out_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    events_.push_back(json::parse(line));
  }};
  WakeSignal wake_;
  ManualClock clock_;
  int probes_ = 0;
  Status probeResult_;
  // The port is fixed at 18765, which the expected proxy addresses below contain. The state
  // callback emits a bare event, so tests can check that and when a state is sent, but not its
  // contents.
  BoostControl boost_{{&settings_, &out_, &proxy_, &wake_, &clock_, [] { return 18765; },
                       [this] {
                         out_.emit(json{{"ev", "state"}});
                       },
                       [this](const ServerCfg&, std::chrono::milliseconds t) {
                         // The count shows whether an import got as far as asking the server. The
                         // timeout is only compared, never waited for, as the result is returned
                         // at once.
                         ++probes_;
                         EXPECT_EQ(t, std::chrono::seconds(12));
                         return probeResult_;
                       }}};
};

TEST_F(BoostTest, SwitchOnAndOffWithToasts) {
  // The toast says where connections go now: the main line's mode, else bonded with a
  // server, else spread over the links.
  struct Case {
    const char* mode;
    bool server;
    const char* primary;
    const char* msg;
  };
  // Without "bond" only the primary changes the text, and a server makes no difference. With
  // "bond" only the server does, and the primary "en5" is ignored.
  const Case cases[] = {
      {"", false, "", "Lumacord ist an. Verbindungen laufen über die beste Leitung."},
      {"", true, "", "Lumacord ist an. Verbindungen laufen über die beste Leitung."},
      {"", true, "en5", "Lumacord ist an. Verbindungen laufen über die gewählte Hauptleitung."},
      {"bond", false, "", "Lumacord ist an. Verbindungen laufen jetzt über alle Leitungen."},
      {"bond", true, "", "Lumacord ist an. Alle Leitungen arbeiten gebündelt zusammen."},
      {"bond", true, "en5", "Lumacord ist an. Alle Leitungen arbeiten gebündelt zusammen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.server ? " with a server" : "") + " primary " +
                 c.primary);
    settings_.update([&](Config& cfg) {
      cfg.mode = c.mode;
      cfg.primary = c.primary;
      cfg.server =
          c.server ? std::make_shared<ServerCfg>(ServerCfg{"relay.example.org", 443, kKey, kPin})
                   : nullptr;
    });
    // The second argument asks for a toast. The boost stays on from row to row, so from the second
    // row on this switches on what is already on, and the toast must still come.
    boost_.setBoost(true, true);
    auto evs = events();
    ASSERT_EQ(names(evs), (std::vector<std::string>{"toast", "state"}));
    EXPECT_EQ(evs[0]["msg"], c.msg);
    EXPECT_TRUE(boostSaved());
  }
  // Only the start is compared; PacUrl.Form checks how the number after "v=" is written.
  std::string url = mac_.state()["services"][0]["proxy_url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:18765/proxy.pac?v=")) << url;
  std::vector<json> evs;

  boost_.setBoost(false, true);
  evs = events();
  EXPECT_EQ(evs[0]["msg"], "Lumacord ist aus. Der Mac surft wieder normal.");
  EXPECT_FALSE(boostSaved());
  EXPECT_EQ(mac_.state()["services"][0]["proxy_enabled"], false);
}

TEST_F(BoostTest, FailedSwitchCorrectsTheSavedChoice) {
  // With no network service there is nothing to set the proxy on, so the switch fails, and the
  // reason follows the general sentence in the toast.
  mac_.setState({{"services", json::array()}});
  boost_.setBoost(true, true);
  auto evs = events();
  ASSERT_EQ(names(evs), (std::vector<std::string>{"toast", "state"}));
  EXPECT_EQ(
      evs[0]["msg"],
      "Netzwerk-Einstellungen konnten nicht geändert werden. Keine Netzwerkdienste gefunden.");
  EXPECT_FALSE(boostSaved());
  // The failure stays for the state event, with the address that was tried, until a switch
  // succeeds.
  auto problem = boost_.problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->error, evs[0]["msg"]);
  EXPECT_TRUE(problem->pac.starts_with("http://127.0.0.1:18765/proxy.pac?v=")) << problem->pac;

  // Now there is a service, but changing it needs an administrator, and the simulated prompt is
  // cancelled: a second way to fail, with its own reason at the end of the message.
  mac_.setState({{"services", json::array({{{"name", "Wi-Fi"},
                                            {"port", "Wi-Fi"},
                                            {"device", "en0"},
                                            {"enabled", true},
                                            {"proxy_url", ""},
                                            {"proxy_enabled", false}}})},
                 {"admin_required", true},
                 {"admin_prompt", "cancel"}});
  boost_.setBoost(true, true);
  EXPECT_TRUE(events()[0]["msg"].get<std::string>().ends_with("Abgebrochen."));
  EXPECT_FALSE(boostSaved());

  // A switch-off that fails while this process has the proxy on: the boost stays on.
  mac_.setState({{"admin_prompt", "allow"}});
  // This switch succeeds, which must also clear the problem the cancelled one left.
  boost_.setBoost(true, false);
  ASSERT_TRUE(proxy_.proxyActive());
  EXPECT_FALSE(boost_.problem());
  mac_.setState({{"admin_prompt", "cancel"}});
  // The saved choice follows what is really set: the proxy is still on after the cancelled prompt,
  // so it must read true although false was asked for.
  boost_.setBoost(false, false);
  EXPECT_TRUE(boostSaved());
  // Collects the events of both quiet switches together, one state from each.
  auto quiet = events();
  EXPECT_EQ(names(quiet), (std::vector<std::string>{"state", "state"}));  // no toasts
  ASSERT_TRUE(boost_.problem());
  EXPECT_EQ(boost_.problem()->pac, "");  // a failed switch-off names no address
}

TEST_F(BoostTest, ExportThenImportStoresTheSameServerWithoutExtras) {
  boost_.exportCode();
  EXPECT_EQ(events()[0]["msg"], "Noch kein Server eingerichtet.");

  // The build "2" and the rental details are the extras: a join code carries only host, port, key
  // and pin, so the imported record has them empty.
  ServerCfg rented{"203.0.113.7", 443, kKey,
                   kPin,          "2", HetznerInfo{42, "cx22", "nbg1", "N", 4.5, "t"}};
  settings_.update([&](Config& c) { c.server = std::make_shared<ServerCfg>(rented); });
  boost_.exportCode();
  auto evs = events();
  ASSERT_EQ(evs[0]["ev"], "code");
  std::string code = evs[0]["code"];

  // Forgets the server first, so that the record found later can only come from the code. The
  // events this gives are dropped.
  boost_.forgetServer();
  events();
  boost_.importCode(code);
  evs = events();
  ASSERT_EQ(names(evs), (std::vector<std::string>{"import", "state"}));
  // Comparing the whole text also shows that a successful import carries no "msg".
  EXPECT_EQ(evs[0].dump(), R"({"ev":"import","ok":true})");
  auto stored = settings_.read([](const Config& c) { return c.server; });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (ServerCfg{"203.0.113.7", 443, kKey, kPin, "", std::nullopt}));
  EXPECT_TRUE(wake_.take());
}

TEST_F(BoostTest, ImportRejections) {
  std::string k63(63, 'a');
  // The baseline code, which passes the format check: appending a single "=" to it is enough to
  // have it refused.
  std::string valid = encodeJoinCode({"h.example", 0, kKey, kPin});
  struct Case {
    std::string code;
    bool probed;
    const char* msg;
  } cases[] = {
      {encodeJoinCode({"h.example", 443, k63, kPin}), false,
       "Dieser Beitrittscode ist nicht gültig."},
      {valid + "=", false, "Dieser Beitrittscode ist nicht gültig."},
      {"LC1-%%%", false, "Dieser Beitrittscode ist nicht gültig."},
      // The probe's own text, as it is.
      {valid, true, "Der Server antwortet nicht (h.example:443)."},
  };
  // Set for all rows, but only the last code gets as far as the probe.
  probeResult_ = fail("Der Server antwortet nicht (h.example:443).");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // probes_ keeps counting across the rows, so each row compares the difference.
    int before = probes_;
    boost_.importCode(c.code);
    auto evs = events();
    // A refused import gives its own event alone, without the state that follows a successful one.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["ok"], false);
    EXPECT_EQ(evs[0]["msg"], c.msg);
    EXPECT_EQ(probes_ - before, c.probed ? 1 : 0);
  }
  // Even the well-formed code stores nothing when the probe fails.
  EXPECT_FALSE(settings_.read([](const Config& c) { return c.server; }));
}

TEST_F(BoostTest, ImportWithoutPortUses443) {
  // Port 0 in the code stands for no port. The probe succeeds here because probeResult_ keeps its
  // default.
  boost_.importCode(encodeJoinCode({"h.example", 0, kKey, kPin}));
  auto stored = settings_.read([](const Config& c) { return c.server; });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->port, 443);
}

TEST_F(BoostTest, ForgetWhileOnGivesTwoStatesAndNoToast) {
  // Sets both records, to show that forgetting clears only the server and leaves the pending one.
  settings_.update([](Config& c) {
    c.server = std::make_shared<ServerCfg>(ServerCfg{"h", 443, kKey, kPin});
    c.pending = std::make_shared<ServerCfg>(ServerCfg{"p", 443, kKey, kPin});
  });
  boost_.setBoost(true, false);
  events();
  // Forgetting also switches the boost off, and that must stay quiet although a switch can give a
  // toast.
  boost_.forgetServer();
  EXPECT_EQ(names(events()), (std::vector<std::string>{"state", "state"}));
  EXPECT_FALSE(boostSaved());
  EXPECT_FALSE(settings_.read([](const Config& c) { return c.server; }));
  EXPECT_TRUE(settings_.read([](const Config& c) { return c.pending; }));  // stays
}

TEST(PacUrl, Form) {
  EXPECT_EQ(pacUrl(18766, 1765770000), "http://127.0.0.1:18766/proxy.pac?v=1765770000");
}

// The system is passed in, so both texts can be checked on either one; only the noun differs.
TEST(BoostOffToast, NamesTheComputerByItsSystem) {
  EXPECT_EQ(boostOffToast(platform::HostOs::kMacos),
            "Lumacord ist aus. Der Mac surft wieder normal.");
  EXPECT_EQ(boostOffToast(platform::HostOs::kLinux),
            "Lumacord ist aus. Der Computer surft wieder normal.");
}

}  // namespace
}  // namespace lumacord::core
