// The "speedtest" command of the real lumacord-core: directly against a fake of the speed-test
// service in the core's network namespace, and bonded through the real lumacord-server over
// three test links. Each run takes its full phases (about 10 s each).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "e2e/core_process.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "fakes/speedtest_fake.h"
#include "util/file.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kRunWait = 60s;  // ping, two phases of about 10 s, and slack for sanitizers

// The "speed" events from the next "start" to its "done"; empty when the run did not end.
std::vector<json> speedRun(CoreProcess& core) {
  std::vector<json> run;
  auto start = core.waitEvent("speed", kRunWait);
  if (!start) return run;
  run.push_back(*start);
  while (auto ev = core.waitEvent("speed", kRunWait)) {
    run.push_back(*ev);
    if ((*ev)["phase"] == "done") break;
  }
  return run;
}

int count(const std::vector<json>& events, const std::string& phase) {
  int n = 0;
  for (const auto& ev : events) n += ev.value("phase", "") == phase;
  return n;
}

// The members of a "done" event that form the stored result.
json resultOf(json done) {
  done.erase("ev");
  done.erase("phase");
  return done;
}

// Sends two "speedtest" commands at once and returns the one run they give.
std::vector<json> twoCommandsOneRun(CoreProcess& core) {
  EXPECT_TRUE(core.send(R"({"cmd":"speedtest"})"));
  EXPECT_TRUE(core.send(R"({"cmd":"speedtest"})"));
  auto run = speedRun(core);
  EXPECT_FALSE(run.empty());
  if (run.empty()) return run;
  EXPECT_EQ(run.front()["ev"], "speed");
  EXPECT_EQ(run.front()["phase"], "start");
  EXPECT_EQ(run.front()["auto"], false);
  EXPECT_TRUE(run.front()["links"].is_array()) << run.front().dump();
  EXPECT_EQ(run.back()["phase"], "done");
  EXPECT_EQ(run[1], json({{"ev", "speed"}, {"phase", "ping"}, {"mbps", 0}, {"pct", 0}}));
  EXPECT_EQ(count(core.events(), "start"), 1);  // the second command was dropped
  return run;
}

void expectStored(CoreProcess& core, const json& result) {
  auto text = readFile(joinPath(core.dir(), "letzter-test.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text), result);
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(core.dir(), "letzter-test.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(core.send(R"({"cmd":"state"})"));
  auto state = core.waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["lasttest"], result);
}

TEST(SpeedE2E, DirectTestAgainstTheServiceIsStored) {
  LUMACORD_REQUIRE_NETNS();
  auto holder = namespaceHolder();
  ASSERT_TRUE(holder);
  std::unique_ptr<SpeedTestFake> fake;
  {
    InNetnsOf ns(holder->pid());
    ASSERT_TRUE(ns.ok());
    // Listens in the holder's namespace. Held to 8 MiB/s per connection, it has little
    // more in flight than its last chunk when a transfer ends, so what it served is what the
    // core received.
    fake = std::make_unique<SpeedTestFake>(
        SpeedTestFake::Options{.mode = SpeedTestFake::Mode::kSlow, .bytesPerSecond = 8 << 20});
  }
  auto core = CoreProcess::start(
      {.env = {{"LUMACORD_SPEEDTEST_URL", fake->origin()}, {"LUMACORD_CA_FILE", fake->caFile()}},
       .wrap = joinNetnsWrap(holder->pid())});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));

  auto run = twoCommandsOneRun(*core);
  ASSERT_FALSE(run.empty());
  // Test mode measures one unbound entry, over the system's default route.
  EXPECT_EQ(run.front()["bonded"], false);
  EXPECT_EQ(run.front()["links"], json::parse(R"([{"label":"Standard","name":""}])"));
  const json& done = run.back();
  EXPECT_EQ(done["auto"], false);
  EXPECT_EQ(done["bonded"], false);
  // The data it moved: the bodies the fake served and the answers' heads, with at most a
  // chunk per connection that the fake wrote as a transfer ended; uploads at least what the
  // fake read.
  const double served = static_cast<double>(fake->bytesSent());
  ASSERT_GT(served, 10e6);
  EXPECT_NEAR(done["bytes_down"].get<double>(), served, 3 * 65536 + 0.001 * served) << done.dump();
  EXPECT_GE(done["bytes_up"].get<double>(), static_cast<double>(fake->bytesReceived()));
  EXPECT_GT(fake->bytesReceived(), 10e6);
  EXPECT_GT(done["down"].get<double>(), 0);
  EXPECT_GT(done["up"].get<double>(), 0);
  EXPECT_GT(done["ping"].get<double>(), 0);
  EXPECT_TRUE(done["links"].is_null());  // test mode measures the unbound entry
  EXPECT_GT(done["at"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_GE(count(run, "down"), 30);
  EXPECT_GE(count(run, "up"), 30);
  EXPECT_FALSE(done.contains("error"));
  expectStored(*core, resultOf(done));
  EXPECT_EQ(core->stop(), 0);
}

TEST(SpeedE2E, UnreachableServiceIsReportedButNotStored) {
  LUMACORD_REQUIRE_NETNS();
  auto core = CoreProcess::start();  // the service's setting points at a closed port
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  auto run = twoCommandsOneRun(*core);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back()["down"], 0);
  EXPECT_EQ(run.back()["up"], 0);
  EXPECT_EQ(run.back()["ping"], 0);
  EXPECT_EQ(run.back()["bytes_down"], 0);  // nothing came through, nothing was used
  EXPECT_EQ(run.back()["bytes_up"], 0);
  EXPECT_EQ(run.back().value("error", ""),
            "Die Messung ist fehlgeschlagen: Der Messserver war über keine Leitung erreichbar.");
  EXPECT_FALSE(readFile(joinPath(core->dir(), "letzter-test.json")));
  ASSERT_TRUE(core->send(R"({"cmd":"state"})"));
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->contains("lasttest"));
  EXPECT_EQ(core->stop(), 0);
}

TEST(SpeedE2E, BondedTestThroughTheRelayOverThreeLinks) {
  LUMACORD_REQUIRE_NETNS();
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  TempDir dir;
  json server = {{"host", relay->code().host},
                 {"port", relay->code().port},
                 {"key", relay->code().key},
                 {"pin", relay->code().pin}};
  ASSERT_TRUE(writeFileAtomic(dir / "config.json",
                              json({{"server", server}, {"mode", "bond"}}).dump(), 0600));
  const std::string to = relay->address();
  auto core = CoreProcess::start({.dir = dir.path(),
                                  .testLinks = "a=" + to + ",b=" + to + ",c=" + to,
                                  .wrap = joinNetnsWrap(relay->pid())});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  for (const char* name : {"a#0", "b#0", "c#0"}) {
    ASSERT_TRUE(relay->waitLog(std::string("/") + name + " opened from ", 20s)) << name;
  }
  std::this_thread::sleep_for(1500ms);  // the tunnels' first pings (after 1 s) give round trips

  auto run = twoCommandsOneRun(*core);
  ASSERT_FALSE(run.empty());
  const json& done = run.back();
  EXPECT_EQ(done["bonded"], true);
  ASSERT_TRUE(done["links"].is_array()) << done.dump();
  ASSERT_EQ(done["links"].size(), 3u) << done.dump();
  double down = 0, up = 0;
  for (const auto& l : done["links"]) {
    SCOPED_TRACE(l.dump());
    EXPECT_EQ(l["label"], l["name"]);  // test links are labelled with their names
    // Unlimited test links: one may deliver everything before another would deliver a
    // frame, so a link may carry nothing; every one has its round trip.
    EXPECT_GE(l["down"].get<double>(), 0);
    EXPECT_GE(l["up"].get<double>(), 0);
    EXPECT_GT(l["ping"].get<double>(), 0);
    down += l["down"].get<double>();
    up += l["up"].get<double>();
  }
  EXPECT_GT(down, 0);
  EXPECT_GT(up, 0);
  EXPECT_NEAR(done["down"].get<double>(), down, 1e-9 * down);
  EXPECT_NEAR(done["up"].get<double>(), up, 1e-9 * up);
  // The start names the links of the tunnels; per link and in all, the data each moved.
  EXPECT_EQ(run.front()["bonded"], true);
  EXPECT_EQ(run.front()["links"].size(), 3u) << run.front().dump();
  std::uint64_t bytesDown = 0, bytesUp = 0;
  for (const auto& l : done["links"]) {
    bytesDown += l["bytes_down"].get<std::uint64_t>();
    bytesUp += l["bytes_up"].get<std::uint64_t>();
  }
  EXPECT_EQ(done["bytes_down"], bytesDown);
  EXPECT_EQ(done["bytes_up"], bytesUp);
  // About 10 s each way: at least what the rates say arrived in the measured part.
  EXPECT_GE(static_cast<double>(bytesDown), down * 1e6 / 8 * 8);
  EXPECT_GE(static_cast<double>(bytesUp), up * 1e6 / 8 * 8);
  EXPECT_GT(done["ping"].get<double>(), 0);
  expectStored(*core, resultOf(done));
  EXPECT_EQ(core->stop(), 0);
}

}  // namespace
}  // namespace lumacord::testing
