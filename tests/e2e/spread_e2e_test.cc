// Spread mode of the real lumacord-core: in test mode on the simulated Mac, without a server
// and with the boost on, proxied connections are dialled over the test links in the weighted
// order that a stored test result gives. One local server stands for each link's test-direct
// address and answers with the link's name; the "stats" event counts the open connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/proxy/proxy_fixture.h"
#include "e2e/core_process.h"
#include "e2e/curl.h"
#include "e2e/netns.h"
#include "fakes/sim_mac.h"
#include "net/tcp.h"
#include "util/file.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string answer(const std::string& name) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
         "\r\nConnection: close\r\n\r\n" + name;
}

// The spread state of the link `name` in the next "stats" events, until one shows `conns`
// connections (0: the key left out); false when none does.
bool waitConns(CoreProcess& core, const std::string& name, int conns) {
  for (int i = 0; i < 20; ++i) {
    auto ev = core.waitEvent("stats", 5s);
    if (!ev) return false;
    if ((*ev)["mode"] != "spread" || !(*ev)["links"].is_array()) continue;
    for (const auto& l : (*ev)["links"]) {
      if (l["name"] == name && l["state"] == "spread" && l.value("conns", 0) == conns) return true;
    }
  }
  return false;
}

TEST(SpreadE2E, ConnectionsFollowTheStoredWeights) {
  LUMACORD_REQUIRE_NETNS();
  if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
  auto holder = namespaceHolder();
  ASSERT_TRUE(holder);
  std::map<std::string, std::unique_ptr<core::Origin>> servers;
  {
    InNetnsOf in(holder->pid());
    ASSERT_TRUE(in.ok());
    for (const char* name : {"a", "b", "c"}) {
      servers[name] = std::make_unique<core::Origin>(answer(name), "\r\n\r\n");
    }
  }
  TempDir dir;
  // Weights 5, 1 and 1 (download + upload / 2, in Mbit/s).
  json result = {{"at", 1'700'000'000'000},
                 {"down", 5.5},
                 {"up", 3},
                 {"ping", 0},
                 {"bonded", false},
                 {"auto", false},
                 {"links",
                  {{{"name", "a"}, {"label", "a"}, {"down", 4}, {"up", 2}, {"ping", 0}},
                   {{"name", "b"}, {"label", "b"}, {"down", 1}, {"up", 0}, {"ping", 0}},
                   {{"name", "c"}, {"label", "c"}, {"down", 0.5}, {"up", 1}, {"ping", 0}}}}};
  ASSERT_TRUE(writeFileAtomic(dir / "letzter-test.json", result.dump(), 0600));
  ASSERT_TRUE(
      writeFileAtomic(dir / "config.json", json({{"mode", "bond"}, {"boost", true}}).dump(), 0600));
  SimMac mac;
  auto core = CoreProcess::start(
      {.dir = dir.path(),
       // The test-link addresses lead nowhere: spread mode dials the test-direct ones.
       .testLinks = "a=127.0.0.1:9,b=127.0.0.1:9,c=127.0.0.1:9",
       .args = {"-test-direct", "a=" + servers["a"]->address() + ",b=" + servers["b"]->address() +
                                    ",c=" + servers["c"]->address()},
       .wrap = [&](const std::vector<std::string>& argv) {
         return mac.wrapJoining(holder->pid(), argv);
       }});
  ASSERT_TRUE(core);
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state) << core->errorOutput();
  ASSERT_EQ((*state)["boost"], true);
  const std::string proxy = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());

  // Whatever the target, each connection reaches the chosen link's server.
  std::string order;
  for (int i = 0; i < 7; ++i) {
    auto r = curl(core->pid(), {"-p", "-x", "http://" + proxy, "http://example.com:443/"});
    ASSERT_EQ(r.status, 0) << r.err;
    order += r.out;
  }
  EXPECT_EQ(order, "aabacaa");
  for (auto [name, n] : {std::pair{"a", 5u}, {"b", 1u}, {"c", 1u}}) {
    (void)servers[name]->received(n - 1);  // each server notes a connection as it ends
    EXPECT_EQ(servers[name]->connections(), n) << name;
  }

  // The rotation starts again with a. While that connection stays open, "stats" counts it.
  std::unique_ptr<net::TcpConn> open;
  {
    InNetnsOf in(holder->pid());
    ASSERT_TRUE(in.ok());
    auto c = net::dialTcp(proxy);
    ASSERT_TRUE(c) << c.error().text;
    open = std::move(*c);
  }
  ASSERT_TRUE(net::writeString(*open, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(waitConns(*core, "a", 1));
  open->close();
  EXPECT_TRUE(waitConns(*core, "a", 0));
  EXPECT_EQ(servers["a"]->received(5), "");  // the held connection sent nothing beyond it
  EXPECT_EQ(core->stop(), 0);
}

}  // namespace
}  // namespace lumacord::testing
