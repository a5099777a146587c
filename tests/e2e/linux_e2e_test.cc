// The core on a Linux laptop with real interfaces (see linux_laptop.sh): it finds the three
// links by itself, brings up two tunnels on each, reports per-link rates from the kernel's
// counters and the default route's interface, and carries a download bonded and byte-exact.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "e2e/linux_laptop.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;

TEST(LinuxLaptopE2E, FindsItsLinksAndBondsOverThem) {
  LUMACORD_REQUIRE_LAPTOP();
  auto laptop = LinuxLaptop::start();
  ASSERT_TRUE(laptop);
  CoreProcess& core = laptop->core();

  // The links of the scan, labelled by name (veths have no device behind them), each with
  // its own address; the route interface is the lowest metric's.
  auto stats = core.waitEvent("stats");
  ASSERT_TRUE(stats);
  std::map<std::string, nlohmann::json> links;
  for (const auto& l : (*stats)["links"]) links[l["name"]] = l;
  ASSERT_EQ(links.size(), 3u) << stats->dump();
  for (int i = 0; i < 3; ++i) {
    const auto& want = kLaptopLinks[i];
    SCOPED_TRACE(want.name);
    ASSERT_TRUE(links.contains(want.name)) << stats->dump();
    EXPECT_EQ(links[want.name]["label"], std::string("Leitung ") + want.name);
    EXPECT_EQ(links[want.name]["ip"], "10.31." + std::to_string(i + 1) + ".2");
  }
  EXPECT_EQ((*stats)["tunnels"], 6);
  EXPECT_EQ((*stats)["route_iface"], "eth1");

  ASSERT_TRUE(core.send(R"({"cmd":"diag"})"));
  auto diag = core.waitEvent("diag");
  ASSERT_TRUE(diag);
  int used = 0;
  for (const auto& d : (*diag)["ifaces"]) used += d["used"].get<bool>() ? 1 : 0;
  EXPECT_EQ(used, 3) << diag->dump();

  // The automatic speed test runs bonded over the tunnels: while it downloads, every link's
  // interface counters move, each within what its shaping lets through.
  bool allMoved = false;
  std::string lastStats;
  for (auto end = std::chrono::steady_clock::now() + 90s;
       !allMoved && std::chrono::steady_clock::now() < end;) {
    auto s = core.waitEvent("stats", 10s);
    if (!s) break;
    lastStats = s->dump();
    allMoved = true;
    for (const auto& l : (*s)["links"]) {
      double down = l["down"].get<double>();
      for (const auto& want : kLaptopLinks) {
        if (l["name"] == want.name) {
          EXPECT_LT(down, want.mbit * 1.5e6) << lastStats;
        }
      }
      allMoved = allMoved && down > 1e6;
    }
  }
  EXPECT_TRUE(allMoved) << "no statistics with every link's download above 1 Mbit/s; last: "
                        << lastStats;
  for (;;) {
    auto speed = core.waitEvent("speed", 90s);
    ASSERT_TRUE(speed) << "the automatic speed test did not finish";
    if ((*speed)["phase"] == "done") {
      EXPECT_EQ((*speed)["bonded"], true) << speed->dump();
      break;
    }
  }

  if (!laptop->boostOn()) {
    GTEST_SKIP() << "the boost cannot switch on with this desktop, so the proxy does not bond: "
                 << laptop->boostRefusal();
  }
  // A download through the proxy, bonded over the three links, byte for byte.
  InNamedNetns in(laptop->laptopNs());
  ASSERT_TRUE(in.ok());
  auto conn = connectVia(laptop->proxy(), laptop->origin().address());
  ASSERT_TRUE(conn) << conn.error().text;
  auto r = download(**conn, 32u << 20, 21, {.limit = 120s});
  EXPECT_TRUE(r.exact) << r.error << " after " << r.bytes << " bytes";
}

}  // namespace
}  // namespace lumacord::testing
