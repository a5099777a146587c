// One key per device, as users meet it with the real programs: the owner's core invites a
// device, a second core (on the simulated Mac, boost on) imports that code and carries a
// bonded download, the owner sees it connected and revokes it, and the second core's tunnels
// end and stay refused.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/proxy/proxy_fixture.h"
#include "e2e/core_process.h"
#include "e2e/curl.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "e2e/temp_dir.h"
#include "fakes/sim_mac.h"
#include "util/file.h"
#include "util/join_code.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// For what a loaded machine may take several seconds over (tunnels up, a relay answering).
constexpr std::chrono::milliseconds kSlowWait{30'000};

// The first "stats" event from now on for which pred holds; null at the timeout.
json waitStats(CoreProcess& core, const std::function<bool(const json&)>& pred,
               std::chrono::milliseconds timeout = kSlowWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto ev = core.waitEvent("stats", std::max(left, 1ms));
    if (!ev) return nullptr;
    if (pred(*ev)) return *ev;
  }
  return nullptr;
}

std::string randomBody(size_t n) {
  std::mt19937 rng(29);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(DevicesE2E, InvitedDeviceCarriesBondedUntilTheOwnerRevokesIt) {
  LUMACORD_REQUIRE_NETNS();
  if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
  // -v: the test reads from the log that the download went through the relay.
  auto relay = RelayProcess::start({.serveArgs = {"-allow-dest", "127.0.0.0/8", "-v"}});
  ASSERT_TRUE(relay);
  const std::string to = relay->address();

  // The owner: a core with the relay's own code.
  auto owner = CoreProcess::start({.testLinks = "a=" + to, .wrap = joinNetnsWrap(relay->pid())});
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->waitEvent("state")) << owner->errorOutput();
  ASSERT_TRUE(owner->send(json{{"cmd", "import"}, {"code", relay->joinCodeText()}}.dump()));
  auto imported = owner->waitEvent("import", kSlowWait);
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["ok"], true) << imported->dump();

  ASSERT_TRUE(owner->send(R"({"cmd":"invite","name":"Anna"})"));
  auto invited = owner->waitEvent("invite", kSlowWait);
  ASSERT_TRUE(invited);
  ASSERT_EQ((*invited)["ok"], true) << invited->dump();
  EXPECT_EQ((*invited)["name"], "Anna");
  auto code = decodeJoinCode((*invited)["code"].get<std::string>());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->pin, relay->code().pin);
  EXPECT_NE(code->key, relay->code().key);

  // Anna's device: bonded mode with the boost on, two links to the relay.
  TempDir dir;
  ASSERT_TRUE(
      writeFileAtomic(dir / "config.json", json({{"mode", "bond"}, {"boost", true}}).dump(), 0600));
  SimMac mac;
  auto anna = CoreProcess::start({.dir = dir.path(),
                                  .testLinks = "a=" + to + ",b=" + to,
                                  .wrap = [&](const std::vector<std::string>& argv) {
                                    return mac.wrapJoining(relay->pid(), argv);
                                  }});
  ASSERT_TRUE(anna);
  auto state = anna->waitEvent("state");
  ASSERT_TRUE(state) << anna->errorOutput();
  const std::string proxy = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());
  ASSERT_TRUE(anna->send(json{{"cmd", "import"}, {"code", (*invited)["code"]}}.dump()));
  imported = anna->waitEvent("import", kSlowWait);
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["ok"], true) << imported->dump();
  ASSERT_FALSE(waitStats(*anna, [](const json& e) { return e["tunnels"] == 4; }).is_null());

  // A download through Anna's proxy, bonded over her tunnels, byte for byte.
  std::string body = randomBody(3'000'000);
  std::unique_ptr<core::Origin> origin;
  {
    InNetnsOf in(relay->pid());
    ASSERT_TRUE(in.ok());
    origin = std::make_unique<core::Origin>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        "\r\n\r\n");
  }
  auto download =
      curl(anna->pid(), {"-x", "http://" + proxy, "http://" + origin->address() + "/f"});
  ASSERT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(download.out.size(), body.size());
  EXPECT_TRUE(download.out == body);
  EXPECT_TRUE(relay->waitLog("to " + origin->address()));  // it went through the relay

  // The owner sees Anna connected.
  ASSERT_TRUE(owner->send(R"({"cmd":"clients"})"));
  auto clients = owner->waitEvent("clients", kSlowWait);
  ASSERT_TRUE(clients);
  ASSERT_EQ((*clients)["ok"], true) << clients->dump();
  ASSERT_EQ((*clients)["clients"].size(), 1u) << clients->dump();
  const json& row = (*clients)["clients"][0];
  EXPECT_EQ(row["name"], "Anna");
  EXPECT_GE(row["sessions"].get<int>(), 1);
  EXPECT_GT(row["created"].get<std::int64_t>(), 0);
  EXPECT_GE(row["last"].get<std::int64_t>(), row["created"].get<std::int64_t>());

  // Revoked: the relay ends Anna's session at once, and her redials are refused.
  ASSERT_TRUE(owner->send(R"({"cmd":"revoke","name":"Anna"})"));
  auto revoked = owner->waitEvent("revoke", kSlowWait);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, json({{"ev", "revoke"}, {"ok", true}}));
  auto since = std::chrono::steady_clock::now();
  json ended = waitStats(*anna, [](const json& e) { return e["tunnels"] == 0; });
  ASSERT_FALSE(ended.is_null());
  ::testing::Test::RecordProperty(
      "tunnels_ended_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - since)
                           .count()));
  json refused = waitStats(*anna, [](const json& e) {
    if (e["tunnels"] != 0 || !e["links"].is_array()) return false;
    for (const auto& l : e["links"]) {
      if (l["state"] != "error" || l["msg"] != "Server-Schlüssel abgelehnt") return false;
    }
    return true;
  });
  EXPECT_FALSE(refused.is_null()) << anna->events().back().dump();
  // The relay sums refused hellos up once a minute (a peer without a key can cause any
  // number of them): the revoked key's ones are among the next summary's.
  EXPECT_TRUE(relay->waitLog("Server-Schlüssel stimmt nicht", 80s));

  ASSERT_TRUE(owner->send(R"({"cmd":"clients"})"));
  clients = owner->waitEvent("clients", kSlowWait);
  ASSERT_TRUE(clients);
  EXPECT_EQ(*clients, json({{"ev", "clients"}, {"ok", true}, {"clients", json::array()}}));

  // Anna's code is in the owner's "invite" event and nowhere else: not in the logs of the
  // relay or of either core, nor in any other event.
  EXPECT_EQ(relay->errorOutput().find(code->key), std::string::npos);
  EXPECT_EQ(owner->errorOutput().find(code->key), std::string::npos);
  EXPECT_EQ(anna->errorOutput().find(code->key), std::string::npos);
  int carriers = 0;
  for (const auto& e : owner->events()) carriers += e.dump().find(code->key) != std::string::npos;
  for (const auto& e : anna->events()) carriers += e.dump().find(code->key) != std::string::npos;
  EXPECT_EQ(carriers, 0);  // the key itself travels only inside the encoded code
}

}  // namespace
}  // namespace lumacord::testing
