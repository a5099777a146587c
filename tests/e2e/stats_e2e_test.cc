// The "stats" event of the real lumacord-core in test mode with the real relay, whose join
// code it imports, on the simulated Mac (the saved boost switches the system proxy on there):
// the test links show as bonded with their tunnels, and a download through the proxy shows in
// "boost_down".
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/proxy/proxy_fixture.h"
#include "e2e/core_process.h"
#include "e2e/curl.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "fakes/sim_mac.h"
#include "util/file.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The first "stats" event within the next `events` ones that satisfies pred; null if none.
json waitStats(CoreProcess& core, const std::function<bool(const json&)>& pred, int events = 20) {
  for (int i = 0; i < events; ++i) {
    auto ev = core.waitEvent("stats", 5s);
    if (!ev) break;
    if (pred(*ev)) return *ev;
  }
  return nullptr;
}

TEST(StatsE2E, BondedTestLinksShowTheirTunnelsAndADownload) {
  LUMACORD_REQUIRE_NETNS();
  if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  TempDir dir;
  ASSERT_TRUE(
      writeFileAtomic(dir / "config.json", json({{"mode", "bond"}, {"boost", true}}).dump(), 0600));
  SimMac mac;
  const std::string to = relay->address();
  auto core = CoreProcess::start({.dir = dir.path(),
                                  .testLinks = "a=" + to + ",b=" + to,
                                  .wrap = [&](const std::vector<std::string>& argv) {
                                    return mac.wrapJoining(relay->pid(), argv);
                                  }});
  ASSERT_TRUE(core);
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state) << core->errorOutput();
  const std::string proxy = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());
  ASSERT_TRUE(core->send(json{{"cmd", "import"}, {"code", relay->joinCodeText()}}.dump()));
  auto imported = core->waitEvent("import");
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["ok"], true) << imported->dump();

  // Both links bonded with two tunnels each, pinged through their tunnels.
  json ev = waitStats(*core, [](const json& e) {
    if (e["tunnels"] != 4 || !e["links"].is_array()) return false;
    for (const auto& l : e["links"]) {
      if (l["ping"].get<double>() <= 0) return false;
    }
    return true;
  });
  ASSERT_FALSE(ev.is_null()) << core->events().back().dump();
  EXPECT_EQ(ev.size(), 12u);
  EXPECT_EQ(ev["mode"], "bonded");
  EXPECT_EQ(ev["route_iface"], "");  // test mode: no routing table
  EXPECT_EQ(ev["phone_waiting"], false);
  EXPECT_EQ(ev["order_wrong"], false);
  ASSERT_EQ(ev["links"].size(), 2u);
  for (const auto& l : ev["links"]) {
    SCOPED_TRACE(l.dump());
    EXPECT_EQ(l["state"], "bonded");
    EXPECT_EQ(l["on"], true);
    EXPECT_EQ(l["ip"], "127.0.0.1");
    EXPECT_EQ(l["label"], l["name"]);
    EXPECT_FALSE(l.contains("msg"));
  }
  EXPECT_EQ(ev["links"][0]["name"], "a");
  EXPECT_EQ(ev["links"][1]["name"], "b");

  // A download through the proxy goes bonded. The client reads slowly, so that the stream
  // stays open for seconds after the socket buffers on its way have filled.
  std::string body(24'000'000, 'x');
  std::unique_ptr<core::Origin> origin;
  {
    InNetnsOf in(relay->pid());
    ASSERT_TRUE(in.ok());
    origin = std::make_unique<core::Origin>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        "\r\n\r\n");
  }
  CurlResult download;
  std::thread client([&] {
    download = curl(core->pid(), {"-x", "http://" + proxy, "--limit-rate", "6M",
                                  "http://" + origin->address() + "/file"});
  });
  ev = waitStats(*core, [](const json& e) { return e["boost_down"].get<double>() > 0; });
  client.join();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(download.out.size(), body.size());
  EXPECT_GE(ev["streams"].get<int>(), 1);
  double sum = 0, shares = 0;
  for (const auto& l : ev["links"]) {
    SCOPED_TRACE(l.dump());
    EXPECT_EQ(l["down"], l["boost_down"]);  // test mode: the tunnels are the links' traffic
    sum += l["boost_down"].get<double>();
    shares += l["share"].get<double>();
  }
  EXPECT_NEAR(sum, ev["boost_down"].get<double>(), 1e-6 * sum);
  EXPECT_NEAR(ev["down"].get<double>(), sum, 1e-6 * sum);
  EXPECT_NEAR(shares, 1, 1e-9);
  EXPECT_EQ(core->stop(), 0);
}

}  // namespace
}  // namespace lumacord::testing
