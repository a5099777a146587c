// lumacord-core as the front end sees it: started with a settings directory, driven through
// command lines, ended by "quit", the end of input or a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/core_process.h"
#include "util/file.h"

namespace lumacord::testing {
namespace {

using nlohmann::json;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

size_t countEvents(const CoreProcess& core, std::string_view name) {
  size_t n = 0;
  for (const auto& ev : core.events()) n += ev["ev"] == name;
  return n;
}

// Asks for the state until it satisfies pred (commands run concurrently, so a state asked
// for right after a change may still show the old settings).
std::optional<json> waitState(CoreProcess& core, const std::function<bool(const json&)>& pred) {
  auto end = std::chrono::steady_clock::now() + kDefaultWait;
  while (std::chrono::steady_clock::now() < end) {
    if (!core.send(R"({"cmd":"state"})")) return std::nullopt;
    auto ev = core.waitEvent("state");
    if (!ev) return std::nullopt;
    if (pred(*ev)) return ev;
  }
  return std::nullopt;
}

// Switches off a link with a name of `size` bytes and waits until the state shows it, so that
// every later state event is larger than that.
bool makeStateEventsLarge(CoreProcess& core, size_t size) {
  core.send(R"({"cmd":"link","name":")" + std::string(size, 'n') + R"("})");
  return waitState(core, [](const json& s) { return !s["off"].is_null(); }).has_value();
}

// The output ended with exactly one "bye", as its last line, and every line is one event.
void expectOneByeAtTheEnd(const CoreProcess& core) {
  auto lines = core.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"ev":"bye"})");
  EXPECT_EQ(countEvents(core, "bye"), 1u);
  EXPECT_EQ(countEvents(core, "(not json)"), 0u);
  EXPECT_EQ(core.output().back(), '\n');
}

class CoreE2e : public ::testing::Test {
 protected:
  void SetUp() override { LUMACORD_REQUIRE_NETNS(); }
  TempDir tmp_;
};

TEST_F(CoreE2e, RunsInANetworkNamespaceOfItsOwn) {
  auto core = CoreProcess::start();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  auto ns = [](const std::string& pid) {
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net");
  };
  EXPECT_NE(ns(std::to_string(core->pid())), ns("self"));
  EXPECT_EQ(core->stop(), 0);
}

TEST_F(CoreE2e, VersionLineCreatesNoDirectory) {
  std::string dir = tmp_ / "settings";
  auto core = CoreProcess::start({.dir = dir, .args = {"-version"}});
  ASSERT_TRUE(core);
  EXPECT_EQ(core->waitExit(), 0);
  ASSERT_TRUE(core->waitOutputClosed());
  EXPECT_EQ(core->output(), "Lumacord Kern 1.0.0\n");
  EXPECT_EQ(core->errorOutput(), "");
  EXPECT_FALSE(exists(dir));
}

TEST_F(CoreE2e, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, 0},           {{"--help"}, 0}, {{"-bogus"}, 2},
      {{"-port", "abc"}, 2}, {{"-port"}, 2},  {{"-version=maybe"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string dir = tmp_ / "never";
    auto core = CoreProcess::start({.dir = dir, .args = c.args});
    ASSERT_TRUE(core);
    EXPECT_EQ(core->waitExit(), c.status);
    ASSERT_TRUE(core->waitOutputClosed());
    EXPECT_EQ(core->output(), "");
    for (const char* help : {"-dir", "Ordner für Einstellungen", "-test-links", "-test-direct",
                             "-port", "lokaler Proxy-Port", "-version"}) {
      EXPECT_NE(core->errorOutput().find(help), std::string::npos) << help;
    }
    EXPECT_FALSE(exists(dir));
  }
}

TEST_F(CoreE2e, LaunchesAreCountedAcrossStarts) {
  std::string dir = tmp_ / "a/b/settings";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto core = CoreProcess::start({.dir = dir});
    ASSERT_TRUE(core);
    auto state = core->waitEvent("state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["launched"], i);
    EXPECT_EQ(core->stop(), 0);
    expectOneByeAtTheEnd(*core);
  }
  EXPECT_EQ(readFile(dir + "/config.json"),
            "{\n  \"boost\": false,\n  \"off\": null,\n  \"per_link\": 2,\n  \"launched\": 3\n}");
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp_ / "a"), 0700u);
}

TEST_F(CoreE2e, DefaultDirectoryIsUnderHome) {
  auto core = CoreProcess::start({.passDir = false, .env = {{"HOME", tmp_.path()}}});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  EXPECT_EQ(core->stop(), 0);
  std::string dir = tmp_ / "Library/Application Support/Lumacord";
  EXPECT_TRUE(exists(dir + "/config.json"));
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(CoreE2e, StateShowsTheSettings) {
  std::string dir = tmp_ / "settings";
  std::filesystem::create_directories(dir);
  std::string key(64, 'a'), pin(64, 'b');
  std::ofstream(dir + "/config.json") << R"({"boost":false,"off":["en5","en0"],
      "server":{"host":"198.51.100.4","port":443,"key":")"
                                      << key << R"(","pin":")" << pin << R"(","build":"1",
        "hetzner":{"id":77,"type":"cx22","location":"nbg1","city":"Nürnberg",
                   "eur_month":4.51,"created":"2025-03-01T10:00:00Z"}},
      "per_link":3,"mode":"bond","launched":41,
      "roles":{"en5":{"role":"metered","cap_mb":5000},"en7":{"role":"backup"}},
      "rules":[{"host":"*.Video.example","way":"direct"},{"host":"10.0.0.0/8","way":"link:en7"}]})";
  auto core = CoreProcess::start({.dir = dir, .args = {"-port", "18800"}});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  auto line = core->lines().at(0);
  EXPECT_EQ(
      line,
      R"({"boost":false,"ev":"state","launched":42,"off":["en5","en0"],"pmode":"bond",)"
      R"("port":18800,"primary":"","roles":{"en5":{"cap_mb":5000,"role":"metered"},"en7":{"role":"backup"}},)"
      R"("rules":[{"host":"*.Video.example","way":"direct"},{"host":"10.0.0.0/8","way":"link:en7"}],)"
      R"("server":{"hetzner":{"city":"Nürnberg","created":"2025-03-01T10:00:00Z",)"
      R"("eur_month":4.51,"id":77,"location":"nbg1","type":"cx22"},"host":"198.51.100.4",)"
      R"("outdated":true},"version":"1.0.0"})");
  // The client key never reaches the front end.
  EXPECT_EQ(line.find(key), std::string::npos);
  EXPECT_EQ(core->stop(), 0);
}

// The role command answers, changes the state event and config.json, and a refused one says
// why in German; the month's bytes are saved at exit.
TEST_F(CoreE2e, RolesAnswerAndPersist) {
  std::string dir = tmp_ / "settings";
  {
    auto core = CoreProcess::start({.dir = dir});
    ASSERT_TRUE(core);
    ASSERT_TRUE(core->waitEvent("state"));
    core->send(R"({"cmd":"role","link":"usb0","role":"metered"})");
    auto refused = core->waitEvent("role");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], "Für eine gemessene Leitung fehlt die Obergrenze (cap_mb)");
    core->send(R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":5000})");
    EXPECT_TRUE(waitState(*core, [](const json& s) {
      return s["roles"] == json::parse(R"({"usb0":{"cap_mb":5000,"role":"metered"}})");
    }));
    EXPECT_EQ(core->stop(), 0);
  }
  EXPECT_TRUE(readFile(dir + "/usage.json"));
  auto core = CoreProcess::start({.dir = dir});
  ASSERT_TRUE(core);
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["roles"], json::parse(R"({"usb0":{"cap_mb":5000,"role":"metered"}})"));
  core->send(R"({"cmd":"role","link":"usb0","role":"normal"})");
  EXPECT_TRUE(waitState(*core, [](const json& s) { return s["roles"] == json::object(); }));
  EXPECT_EQ(core->stop(), 0);
}

TEST_F(CoreE2e, ModeAndLinksPersist) {
  std::string dir = tmp_ / "settings";
  {
    auto core = CoreProcess::start({.dir = dir});
    ASSERT_TRUE(core);
    ASSERT_TRUE(core->waitEvent("state"));
    core->send(R"({"cmd":"mode","mode":"bond"})");
    auto state = core->waitEvent("state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["pmode"], "bond");
    core->send(R"({"cmd":"link","name":"en0"})");
    core->send(R"({"cmd":"link","name":"en5","on":false})");
    core->send(R"({"cmd":"link","name":"en7","on":true})");
    EXPECT_TRUE(waitState(*core, [](const json& s) { return s["off"].size() == 2; }));
    EXPECT_EQ(core->stop(), 0);
  }
  auto core = CoreProcess::start({.dir = dir});
  ASSERT_TRUE(core);
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pmode"], "bond");
  auto off = (*state)["off"];
  EXPECT_TRUE(off == json({"en0", "en5"}) || off == json({"en5", "en0"})) << off;
  // Switching both on again leaves nothing: null, not an empty list.
  core->send(R"({"cmd":"link","name":"en0","on":true})");
  core->send(R"({"cmd":"link","name":"en5","on":true})");
  EXPECT_TRUE(waitState(*core, [](const json& s) { return s["off"].is_null(); }));
  core->send(R"({"cmd":"mode","mode":"Bond"})");
  EXPECT_TRUE(waitState(*core, [](const json& s) { return s["pmode"] == "main"; }));
  EXPECT_EQ(core->stop(), 0);
  EXPECT_EQ(readFile(dir + "/config.json"),
            "{\n  \"boost\": false,\n  \"off\": null,\n  \"per_link\": 2,\n  \"launched\": 2\n}");
}

TEST_F(CoreE2e, InputThatIsNotACommandIsIgnored) {
  auto core = CoreProcess::start();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  core->sendRaw(
      "\n[1]\n5\nnull\n{\"cmd\":\"State\"}\n{\"cmd\":\"state\"} x\n{\"cmd\":7}\n"
      "{\"cmd\":\"nosuch\"}\n{\"cmd\":\" state \"}\r\n");
  ASSERT_TRUE(core->waitEvent("state"));
  EXPECT_EQ(core->stop(), 0);
  EXPECT_EQ(countEvents(*core, "state"), 2u);
  expectOneByeAtTheEnd(*core);
}

// Commands run concurrently; each event still arrives as one whole line.
TEST_F(CoreE2e, ConcurrentCommandsGiveWholeLines) {
  auto core = CoreProcess::start();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  // Large state events (a long switched-off link name) make torn writes likely if the
  // writer were not serialised.
  ASSERT_TRUE(makeStateEventsLarge(*core, 20'000));
  constexpr int kCommands = 200;
  std::string batch;
  for (int i = 0; i < kCommands; ++i) {
    batch += i % 2 ? R"({"cmd":"state"})"
                   : R"({"cmd":"mode","mode":")" + std::string(i % 4 ? "bond" : "x") + R"("})";
    batch += '\n';
  }
  size_t before = countEvents(*core, "state");
  core->sendRaw(batch);
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(core->waitEvent("state")) << i;
  EXPECT_EQ(core->stop(), 0);
  EXPECT_EQ(countEvents(*core, "state"), before + kCommands);
  expectOneByeAtTheEnd(*core);
}

TEST_F(CoreE2e, LineLimit) {
  constexpr size_t kLimit = 1024 * 1024;
  auto padded = [](size_t size) {
    std::string line = R"({"cmd":"state"})";
    line.resize(size, ' ');
    return line;
  };
  struct Case {
    std::string input;
    size_t states;  // state events besides the first one
  };
  const Case cases[] = {
      {padded(kLimit - 1) + "\n", 1},
      {padded(kLimit - 2) + "\r\n", 1},
      {padded(kLimit) + "\n" + R"({"cmd":"mode","mode":"bond"})" + "\n", 0},
      {padded(kLimit - 1) + "\r\n", 0},
      {padded(kLimit), 0},
      {padded(3 * kLimit), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    auto core = CoreProcess::start();
    ASSERT_TRUE(core);
    ASSERT_TRUE(core->waitEvent("state"));
    core->sendRaw(c.input);  // fails part-way when the core has stopped reading
    if (c.states) {
      ASSERT_TRUE(core->waitEvent("state"));
    }
    EXPECT_EQ(core->stop(), 0);
    EXPECT_EQ(countEvents(*core, "state"), 1 + c.states);
    expectOneByeAtTheEnd(*core);
    // Nothing after an over-long line is run.
    EXPECT_EQ(readFile(core->dir() + "/config.json")->find("bond"), std::string::npos);
  }
}

TEST_F(CoreE2e, EveryWayOfEndingSaysByeOnce) {
  struct Case {
    const char* name;
    std::function<void(CoreProcess&)> end;
  };
  const Case cases[] = {
      {"end of input", [](CoreProcess& c) { c.closeInput(); }},
      {"quit", [](CoreProcess& c) { c.send(R"({"cmd":"quit"})"); }},
      {"quit twice", [](CoreProcess& c) { c.send("{\"cmd\":\"quit\"}\n{\"cmd\":\" quit\"}"); }},
      {"SIGTERM", [](CoreProcess& c) { c.signal(SIGTERM); }},
      {"SIGINT", [](CoreProcess& c) { c.signal(SIGINT); }},
      {"SIGHUP", [](CoreProcess& c) { c.signal(SIGHUP); }},
      {"all at once",
       [](CoreProcess& c) {
         c.send(R"({"cmd":"quit"})");
         c.signal(SIGTERM);
         c.signal(SIGHUP);
         c.closeInput();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = CoreProcess::start();
    ASSERT_TRUE(core);
    ASSERT_TRUE(core->waitEvent("state"));
    c.end(*core);
    EXPECT_EQ(core->waitExit(), 0);
    ASSERT_TRUE(core->waitOutputClosed());
    expectOneByeAtTheEnd(*core);
  }
}

// The shutdown waits for the event writer, held by a command whose event the front end does
// not read yet. Signals arriving meanwhile neither end the process nor add a second "bye".
TEST_F(CoreE2e, SignalsDuringShutdownAddNothing) {
  auto core = CoreProcess::start();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  ASSERT_TRUE(makeStateEventsLarge(*core, 100'000));

  core->pauseOutput();
  for (int i = 0; i < 3; ++i) core->send(R"({"cmd":"state"})");
  // Each state event is larger than the pipe (64 KiB): once the pipe is about full, the
  // writer of the first one is blocked.
  constexpr size_t kFull = 60'000;
  auto end = std::chrono::steady_clock::now() + kDefaultWait;
  while (core->unreadOutput() < kFull && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(core->unreadOutput(), kFull);
  core->closeInput();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) core->signal(sig);
  // The shutdown cannot finish while the output is blocked; the signals must not end it.
  EXPECT_FALSE(core->waitExit(std::chrono::milliseconds(200))) << "ended while output blocked";
  core->resumeOutput();
  EXPECT_EQ(core->waitExit(), 0);
  ASSERT_TRUE(core->waitOutputClosed());
  expectOneByeAtTheEnd(*core);
}

}  // namespace
}  // namespace lumacord::testing
