// Proves that binding a socket to a link's interface decides the path: two namespaces made
// by this test, joined by two veth pairs; only one pair leads to the listener's address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "core/links/dial.h"
#include "core/links/netns_fixture.h"
#include "net/tcp.h"
#include "platform/interfaces.h"
#include "platform/tool_runner.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

class BindNetns : public NetnsPair {
 protected:
  std::string prefix() const override { return "bind"; }
  void SetUp() override {
    NetnsPair::SetUp();
    if (IsSkipped()) return;
    const bool ok = ip({
        {"link", "add", "va0", "netns", client_, "type", "veth", "peer", "name", "va1", "netns",
         server_},
        {"link", "add", "vb0", "netns", client_, "type", "veth", "peer", "name", "vb1", "netns",
         server_},
        {"-n", client_, "addr", "add", "10.201.1.1/24", "dev", "va0"},
        {"-n", client_, "addr", "add", "10.201.2.1/24", "dev", "vb0"},
        {"-n", server_, "addr", "add", "10.201.1.2/24", "dev", "va1"},
        {"-n", server_, "addr", "add", "10.201.2.2/24", "dev", "vb1"},
        {"-n", client_, "link", "set", "va0", "up"},
        {"-n", client_, "link", "set", "vb0", "up"},
        {"-n", server_, "link", "set", "va1", "up"},
        {"-n", server_, "link", "set", "vb1", "up"},
        // The server answers address queries only on the interface that holds the address,
        // so a packet sent out of the wrong interface finds nobody.
        {"netns", "exec", server_, "/bin/sh", "-c",
         "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore"},
    });
    if (!ok) GTEST_SKIP() << "veth links cannot be made here: " << lastError_;
  }
};

TEST_F(BindNetns, BoundSocketLeavesThroughItsOwnInterfaceOnly) {
  std::unique_ptr<net::Listener> listener;
  {
    InNamespace in(server_);
    ASSERT_TRUE(in.ok());
    auto l = net::Listener::listen("10.201.1.2:0");
    ASSERT_TRUE(l) << l.error().text;
    listener = std::move(*l);
  }
  InNamespace in(client_);
  ASSERT_TRUE(in.ok());
  LinkInfo a{"va0", "a", "10.201.1.1", indexOf("va0"), false};
  LinkInfo b{"vb0", "b", "10.201.2.1", indexOf("vb0"), false};
  ASSERT_GT(a.index, 0u);

  net::DialOptions opts;
  opts.timeout = 1500ms;
  opts.network = net::Network::kTcp4;
  opts.control = bindControl(a);
  auto good = net::dialTcp(listener->address(), opts);
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ((*good)->localAddr().substr(0, 11), "10.201.1.1:");

  opts.control = bindControl(b);
  auto bad = net::dialTcp(listener->address(), opts);
  EXPECT_FALSE(bad) << "a socket bound to vb0 reached a listener only va0 leads to";
}

}  // namespace
}  // namespace lumacord::core
