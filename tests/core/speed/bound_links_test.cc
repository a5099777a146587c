// Proves that the direct test measures each link over its own interface: two network
// namespaces made by this test, joined by two veth pairs; only the pair of link va0 leads to
// the service's address. Unbound, both links would reach it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <map>

#include "core/speed/direct_test.h"
#include "core/speed/speed_fixture.h"
#include "e2e/netns.h"
#include "fakes/speedtest_fake.h"
#include "platform/tool_runner.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::SpeedTestFake;
using testing::CapturedEvents;

class BoundLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    client_ = lumacord::testing::namespaceHolder();
    server_ = lumacord::testing::namespaceHolder();
    ASSERT_TRUE(client_ && server_);
    const std::string c = std::to_string(client_->pid()), s = std::to_string(server_->pid());
    const std::vector<std::vector<std::string>> steps = {
        {ip(), "link", "add", "va0", "netns", c, "type", "veth", "peer", "name", "va1", "netns", s},
        {ip(), "link", "add", "vb0", "netns", c, "type", "veth", "peer", "name", "vb1", "netns", s},
        in(c, {ip(), "addr", "add", "10.202.1.1/24", "dev", "va0"}),
        in(c, {ip(), "addr", "add", "10.202.2.1/24", "dev", "vb0"}),
        in(c, {ip(), "link", "set", "va0", "up"}),
        in(c, {ip(), "link", "set", "vb0", "up"}),
        in(s, {ip(), "addr", "add", "10.202.1.2/24", "dev", "va1"}),
        in(s, {ip(), "addr", "add", "10.202.2.2/24", "dev", "vb1"}),
        in(s, {ip(), "link", "set", "va1", "up"}),
        in(s, {ip(), "link", "set", "vb1", "up"}),
        // The server answers address queries only on the interface that holds the address, so
        // a packet sent out of the wrong interface finds nobody.
        in(s, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore"}),
    };
    for (const auto& argv : steps) {
      auto r = tools_->run({argv[0], {argv.begin() + 1, argv.end()}});
      if (!r || r->exitStatus != 0) {
        GTEST_SKIP() << "test links cannot be made here: " << argv[0] << " " << argv[1] << ": "
                     << (r ? r->combined : r.error().text);
      }
    }
  }

  static std::string ip() {
    return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  }
  // argv run inside the network namespace of process pid.
  static std::vector<std::string> in(const std::string& pid, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + pid + "/ns/net"});
    return argv;
  }

  std::unique_ptr<platform::ToolRunner> tools_ = platform::systemToolRunner();
  std::unique_ptr<lumacord::testing::Process> client_, server_;
};

TEST_F(BoundLinksTest, EachLinkIsMeasuredOverItsOwnInterface) {
  std::unique_ptr<SpeedTestFake> fake;
  {
    lumacord::testing::InNetnsOf in(server_->pid());
    ASSERT_TRUE(in.ok());
    fake = std::make_unique<SpeedTestFake>(SpeedTestFake::Options{.ip = "10.202.1.2"});
  }
  lumacord::testing::InNetnsOf in(client_->pid());  // the test's tasks start from here
  ASSERT_TRUE(in.ok());
  const LinkInfo a{"va0", "A", "10.202.1.1", ::if_nametoindex("va0"), false};
  const LinkInfo b{"vb0", "B", "10.202.2.1", ::if_nametoindex("vb0"), false};
  ASSERT_GT(a.index, 0u);

  DirectOptions opts;
  opts.service = {fake->origin(), fake->caFile()};
  opts.phase.timing = {.step = 50ms, .warmUp = 400ms, .markMinAge = 50ms, .full = 1500ms};
  opts.pingTimeout = 300ms;  // the TCP connect only; a loaded machine still makes it on va0
  opts.connectTimeout = 2s;  // connect and TLS handshake
  std::map<std::string, std::shared_ptr<net::ByteTally>> tallies = {
      {"va0", std::make_shared<net::ByteTally>()}, {"vb0", std::make_shared<net::ByteTally>()}};
  opts.tallyFor = [&](const std::string& link) { return tallies.at(link); };
  CapturedEvents events;
  TestResult r = directTest({a, b}, opts, events.writer());
  // Each link's transfers count into its own tally; the dead link moved nothing.
  EXPECT_GT(tallies["va0"]->rx.load(), 0u);
  EXPECT_GT(tallies["va0"]->tx.load(), 0u);
  EXPECT_EQ(tallies["vb0"]->rx.load() + tallies["vb0"]->tx.load(), 0u);

  ASSERT_TRUE(r.links);
  ASSERT_EQ(r.links->size(), 2u);
  const LinkResult& la = (*r.links)[0];
  const LinkResult& lb = (*r.links)[1];
  EXPECT_EQ(la.name, "va0");
  EXPECT_EQ(la.label, "A");
  EXPECT_GT(la.down, 0);
  EXPECT_GT(la.up, 0);
  EXPECT_GT(la.ping, 0);
  EXPECT_EQ(lb.name, "vb0");
  EXPECT_EQ(lb.down, 0);
  EXPECT_EQ(lb.up, 0);
  EXPECT_EQ(lb.ping, 0);  // failed connects do not lower the result's ping
  EXPECT_EQ(r.down, la.down + lb.down);
  EXPECT_EQ(r.up, la.up + lb.up);
  EXPECT_EQ(r.ping, la.ping);
  // Per link, the data the test moved is what the link's own counters took from it (the
  // test waits for its transfers to end); the dead link moved nothing.
  ASSERT_TRUE(la.used && lb.used && r.used);
  EXPECT_EQ(*la.used, (DataUse{tallies["va0"]->rx.load(), tallies["va0"]->tx.load()}));
  EXPECT_EQ(*lb.used, DataUse{});
  EXPECT_EQ(*r.used, *la.used);
}

}  // namespace
}  // namespace lumacord::core
