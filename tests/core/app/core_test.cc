#include "core/app/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "control/command.h"
#include "core/links/link_commands.h"
#include "core/proxy/proxy_fixture.h"
#include "core/state/state_event.h"
#include "e2e/temp_dir.h"
#include "net/tcp.h"
#include "util/file.h"
#include "util/ip.h"

namespace lumacord::core {
namespace {

using lumacord::testing::TempDir;
using nlohmann::json;

// A core in this process with its own settings directory; events are collected.
// The system tools of a Mac with one network service where every change succeeds, so that a
// saved boost switches on quietly (the real tools are absent on Linux, and the switch would
// fail and correct the boost to off).
class QuietMac : public platform::ToolRunner {
 public:
  Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
    if (req.args == std::vector<std::string>{"-listallnetworkservices"}) {
      return platform::ToolResult{
          0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n", ""};
    }
    if (!req.args.empty() && req.args[0] == "-getautoproxyurl") {
      return platform::ToolResult{0, "URL: (null)\nEnabled: No\n", ""};
    }
    if (req.path == "/bin/sh") return platform::ToolResult{0, "", ""};
    return fail("no such tool here: " + req.path);
  }
};

class CoreTest : public ::testing::Test {
 protected:
  // Nothing of an in-process core may reach an outside service: every endpoint setting
  // points at a closed port on loopback.
  static void SetUpTestSuite() {
    ::setenv("LUMACORD_SPEEDTEST_URL", "https://127.0.0.1:1", 1);
    ::setenv("LUMACORD_HETZNER_API", "https://127.0.0.1:1/v1", 1);
    ::setenv("LUMACORD_PROBE_TARGET", "127.0.0.1:1", 1);
    ::setenv("LUMACORD_RELAY_DOWNLOAD_URL", "https://127.0.0.1:1", 1);
  }

  void writeConfig(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }

  Core& start(std::optional<NameMap> testLinks = NameMap{{"a", "127.0.0.1:1"}}) {
    CoreSetup setup;
    setup.start.dataDir = dir_.path();
    setup.start.testLinks = std::move(testLinks);
    setup.portOption = 0;  // the proxy takes any free port
    setup.tools = std::make_unique<QuietMac>();
    setup.host = platform::HostOs::kMacos;
    setup.out = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    core_ = std::make_unique<Core>(std::move(setup));
    core_->startUp();
    return *core_;
  }

  void send(const std::string& line) {
    // As the command loop does: a line that is no command of the table does nothing.
    if (auto cmd = control::readCommandLine(line)) core_->commands().dispatch(*cmd);
  }

  // Events emitted since the last call, without the statistics of every second.
  std::vector<json> take() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& l : lines_) {
      if (json ev = json::parse(l); ev["ev"] != "stats") out.push_back(std::move(ev));
    }
    lines_.clear();
    return out;
  }

  // The wake-up event that the next send to linkWake fires. The core's link manager consumes
  // wake-ups, so this waits until none is pending (at most one round, 2 s).
  std::shared_ptr<const Event> nextWake() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto wake = core_->linkWake().armed();
    while (wake->fired() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      wake = core_->linkWake().armed();
    }
    return wake;
  }

  Config fileConfig() {
    Config c;
    decodeConfig(readFile(dir_ / "config.json").value_or(""), c);
    return c;
  }

  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  // Last: the core's tasks write events into lines_ until the core is gone.
  std::unique_ptr<Core> core_;
};

TEST_F(CoreTest, StartCountsLaunchesAndDefaultsTunnelsPerLink) {
  struct Case {
    const char* file;  // nullptr: no config.json
    std::int64_t perLink, launched;
  };
  const Case cases[] = {
      {nullptr, 2, 1},
      {R"({"launched":4})", 2, 5},
      {R"({"per_link":0,"launched":1})", 2, 2},
      {R"({"per_link":-3})", 2, 1},
      {R"({"per_link":5,"launched":"x"})", 5, 1},
      {"not json", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    ::unlink((dir_ / "config.json").c_str());
    if (c.file) writeConfig(c.file);
    start();
    Config saved = fileConfig();
    EXPECT_EQ(saved.perLink, c.perLink);
    EXPECT_EQ(saved.launched, c.launched);
    auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ev"], "state");
    EXPECT_EQ(events[0]["launched"], c.launched);
  }
}

TEST_F(CoreTest, FirstStateEvent) {
  Core& core = start();
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  json want = json::parse(R"({"boost":false,"ev":"state","launched":1,"off":null,
      "pmode":"main","primary":"","roles":{},"rules":[],"version":"1.0.0"})");
  want["port"] = core.proxyPort();
  EXPECT_EQ(events[0], want);
}

// The state event reports the port the proxy really listens on, and the proxy answers there.
TEST_F(CoreTest, ProxyListensAtTheReportedPort) {
  Core& core = start();
  EXPECT_GT(core.proxyPort(), 0);
  EXPECT_EQ(take().at(0)["port"], core.proxyPort());
  auto c = net::dialTcp(joinHostPort("127.0.0.1", static_cast<int>(core.proxyPort())));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(net::writeString(**c, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_NE(readAll(**c).find("\r\n\r\nLumacord 1.0.0"), std::string::npos);
}

TEST_F(CoreTest, OneClientSessionWithAFreshIdPerStart) {
  auto first = start().session();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Client);
  EXPECT_EQ(first->TunnelCount(), 0);
  auto second = start().session();
  EXPECT_NE(first->ID, second->ID);
  EXPECT_NE(second->ID, mux::SessionId{});
}

// Route choice wired to the core's settings and links: a CONNECT through the core's proxy
// goes direct with the boost off, over the (test) primary link in main-link mode, and spread
// over the (test) link in bonded mode while no tunnel is up.
TEST_F(CoreTest, ProxiedConnectionsFollowTheSettings) {
  struct Case {
    const char* config;
    bool viaLink;  // arrives at the test link's address instead of the target
  };
  const Case cases[] = {
      {R"({"boost":false})", false},
      {R"({"boost":true})", true},
      {R"({"boost":true,"mode":"bond"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Origin linkOrigin("via link", "."), target("direct", ".");
    writeConfig(c.config);
    Core& core = start(NameMap{{"a", linkOrigin.address()}});
    auto client = net::dialTcp(joinHostPort("127.0.0.1", static_cast<int>(core.proxyPort())));
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(net::writeString(**client, "CONNECT " + target.address() + " HTTP/1.1\r\n\r\n."));
    EXPECT_EQ(readAll(**client), std::string("HTTP/1.1 200 Connection established\r\n\r\n") +
                                     (c.viaLink ? "via link" : "direct"));
    EXPECT_EQ((c.viaLink ? linkOrigin : target).received(), ".");
    (*client)->close();
    core_.reset();  // waits for the connection task before the origins go
  }
}

TEST_F(CoreTest, SettingsWithoutCommandsSurviveSaves) {
  writeConfig(R"({"boost":true,"per_link":5,"primary":"en0","mode":"bond","launched":2})");
  start();
  send(R"({"cmd":"link","name":"en1"})");
  Config c = fileConfig();
  EXPECT_TRUE(c.boost);
  EXPECT_EQ(c.perLink, 5);
  EXPECT_EQ(c.primary, "en0");
  EXPECT_EQ(c.mode, "bond");
  EXPECT_EQ(c.launched, 3);
}

TEST_F(CoreTest, CommandNamesAreTrimmedAndExact) {
  start();
  take();
  struct Case {
    const char* line;
    const char* events;  // the names of the events it gives, comma-separated; nullptr: none
  };
  const Case cases[] = {
      {R"({"cmd":"state"})", "state"},
      {R"({"cmd":" state\t"})", "state"},
      {R"({"cmd":"State"})", nullptr},
      {R"({"cmd":"STATE"})", nullptr},
      {R"({"cmd":["state"]})", nullptr},
      {R"({"command":"state"})", nullptr},
      {R"({"cmd":"nosuch"})", nullptr},
      {"null", nullptr},
      {R"({"cmd":"diag"})", "diag"},
      {R"({"cmd":"boost","on":true})", "toast,state"},
      {R"({"cmd":"boost"})", "toast,state"},  // without "on": off
      {R"({"cmd":"export"})", "toast"},
      {R"({"cmd":"import","code":"LC1-x"})", "import"},
      {R"({"cmd":"forget-server"})", "state,state"},
      {R"({"cmd":"quote","token":""})", "quote"},
      {R"({"cmd":"create","token":"t","pick":"p"})", "setup"},
      {R"({"cmd":"update-server"})", "setup"},
      {R"({"cmd":"delete-server"})", ""},
      {R"({"cmd":"fixphone"})", "fixphone"},
      {R"({"cmd":"fixorder"})", "fixorder"},
      {R"({"cmd":"invite","name":"Anna"})", "invite"},
      {R"({"cmd":"clients"})", "clients"},
      {R"({"cmd":"revoke","name":"Anna"})", "revoke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    send(c.line);
    std::string names;
    for (const auto& e : take()) names += (names.empty() ? "" : ",") + e["ev"].get<std::string>();
    EXPECT_EQ(names, c.events ? c.events : "");
  }
}

TEST_F(CoreTest, ModeCommand) {
  struct Case {
    const char* line;
    const char* pmode;
    const char* saved;
  };
  const Case cases[] = {
      {R"({"cmd":"mode","mode":"bond"})", "bond", "bond"},
      {R"({"cmd":"mode","mode":"Bond"})", "main", ""},
      {R"({"cmd":"mode","mode":" bond "})", "bond", "bond"},
      {R"({"cmd":"mode"})", "main", ""},
      {R"({"cmd":"mode","mode":"main"})", "main", ""},
  };
  start();
  take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto wake = nextWake();
    ASSERT_FALSE(wake->fired());
    send(c.line);
    auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["pmode"], c.pmode);
    EXPECT_EQ(fileConfig().mode, c.saved);
    EXPECT_TRUE(wake->fired());
  }
}

TEST_F(CoreTest, LinkCommandSequence) {
  using V = std::vector<std::string>;
  struct Step {
    const char* line;
    V off;
  };
  const Step steps[] = {
      {R"({"cmd":"link","name":"en0"})", {"en0"}},
      {R"({"cmd":"link","name":"en5","on":false})", {"en0", "en5"}},
      {R"({"cmd":"link","name":" en0 ","on":"true"})", {"en5", "en0"}},
      {R"({"cmd":"link","name":"en0","on":true})", {"en5"}},
      {R"({"cmd":"link","on":false})", {"en5", ""}},
      {R"({"cmd":"link","name":"","on":true})", {"en5"}},
      {R"({"cmd":"link","name":"en5","on":true})", {}},
      {R"({"cmd":"link","name":"en9","on":true})", {}},
  };
  start();
  take();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    auto wake = nextWake();
    ASSERT_FALSE(wake->fired());
    send(s.line);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(fileConfig().off, s.off);
    EXPECT_TRUE(wake->fired());
  }
  // Nothing left switched off is written as null, in the file and in the state event.
  EXPECT_NE(readFile(dir_ / "config.json")->find("\"off\": null"), std::string::npos);
  send(R"({"cmd":"state"})");
  EXPECT_TRUE(take().at(0)["off"].is_null());
}

// The main line: a name is stored and counts at once (the link manager is woken), the state
// event shows it, and an empty name goes back to the automatic choice.
TEST_F(CoreTest, PrimaryCommandSetsTheMainLine) {
  struct Step {
    const char* line;
    const char* primary;
  };
  const Step steps[] = {
      {R"({"cmd":"primary","name":"en5"})", "en5"},
      {R"({"cmd":"primary","name":" en0 "})", "en0"},
      {R"({"cmd":"primary","name":""})", ""},
  };
  start();
  take();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    auto wake = nextWake();
    send(s.line);
    auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ev"], "state");
    EXPECT_EQ(events[0]["primary"], s.primary);
    EXPECT_EQ(fileConfig().primary, s.primary);
    EXPECT_TRUE(wake->fired());
  }
}

TEST(SwitchLink, DropsEveryDuplicateAndKeepsOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(switchLink({"a", "b", "a", "c"}, "a", true), (V{"b", "c"}));
  EXPECT_EQ(switchLink({"a", "b", "a", "c"}, "a", false), (V{"b", "c", "a"}));
}

TEST_F(CoreTest, StoredTestResultIsShown) {
  TestResult r;
  r.at = 1'700'000'000'000;
  r.down = 95.5;
  r.links = std::vector<LinkResult>{{"en0", "WLAN", 95.5, 20, 12}};
  ASSERT_TRUE(ResultStore(dir_.path()).saveLast(r));
  start();
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["lasttest"]["at"], 1'700'000'000'000);
  EXPECT_EQ(events[0]["lasttest"]["links"][0]["name"], "en0");
}

TEST(StateEvent, ServerMembers) {
  auto server = [](std::string build, bool hetzner) {
    auto s = std::make_shared<ServerCfg>();
    s->host = "relay.example";
    s->port = 443;
    s->key = "secret-key";
    s->pin = "pin";
    s->build = std::move(build);
    if (hetzner) s->hetzner = HetznerInfo{7, "cx22", "nbg1", "Nürnberg", 4.51, "2025-01-01"};
    return s;
  };
  struct Case {
    std::shared_ptr<const ServerCfg> server;
    const char* want;  // the "server" member, or nullptr when absent
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {server("", false), R"({"host":"relay.example"})"},
      {server("1", false), R"({"host":"relay.example"})"},
      {server("2", true), R"({"host":"relay.example","outdated":false,"hetzner":{"id":7,
          "type":"cx22","location":"nbg1","city":"Nürnberg","eur_month":4.51,
          "created":"2025-01-01"}})"},
      {server("1", true), R"({"host":"relay.example","outdated":true,"hetzner":{"id":7,
          "type":"cx22","location":"nbg1","city":"Nürnberg","eur_month":4.51,
          "created":"2025-01-01"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want ? c.want : "(none)");
    Config cfg;
    cfg.server = c.server;
    json ev = json::parse(stateEvent(cfg, 1).dump());
    if (!c.want) {
      EXPECT_FALSE(ev.contains("server"));
      continue;
    }
    EXPECT_EQ(ev["server"], json::parse(c.want));
  }
}

}  // namespace
}  // namespace lumacord::core
