// Linux counters and the default route on real interfaces: namespaces and veth pairs made by
// the test, traffic over them, routes and rules as a desktop's network manager sets them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/links/netns_fixture.h"
#include "platform/linux/linux_counters.h"
#include "platform/linux/linux_route.h"
#include "platform/route.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

// One veth pair: client end `name` in the client namespace with 10.202.<n>.1, server end with
// 10.202.<n>.2.
std::vector<std::vector<std::string>> vethSteps(const std::string& client,
                                                const std::string& server, const std::string& name,
                                                int n) {
  std::string peer = name + "p";
  std::string net = "10.202." + std::to_string(n) + ".";
  return {
      {"link", "add", name, "netns", client, "type", "veth", "peer", "name", peer, "netns", server},
      {"-n", client, "addr", "add", net + "1/24", "dev", name},
      {"-n", server, "addr", "add", net + "2/24", "dev", peer},
      {"-n", client, "link", "set", name, "up"},
      {"-n", server, "link", "set", peer, "up"},
  };
}

class LinuxCounters : public NetnsPair {
 protected:
  std::string prefix() const override { return "ctr"; }
};

// getifaddrs' counters on Linux are 32 bits wide and wrap at 4 GiB; these must not.
TEST_F(LinuxCounters, MoreThanFourGibibytesOverAVethDoNotWrap) {
  ASSERT_TRUE(ip(vethSteps(client_, server_, "eth9", 1))) << lastError_;
  constexpr std::uint64_t kBytes = (4ULL << 30) + (512ULL << 20);  // 4.5 GiB

  int lfd = -1;
  sockaddr_in addr{};
  socklen_t addrLen = sizeof addr;
  {
    InNamespace in(server_);
    ASSERT_TRUE(in.ok());
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x0aca0102);  // 10.202.1.2, port 0
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &addrLen), 0);
  }
  // The receiver discards what arrives (MSG_TRUNC: no copy) until the sender closes.
  std::uint64_t received = 0;
  std::thread sink([&] {
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) return;
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(cfd, buf.data(), buf.size(), MSG_TRUNC);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    ::close(cfd);
  });
  struct Joiner {
    std::thread& t;
    int fd;
    ~Joiner() {
      ::shutdown(fd, SHUT_RDWR);  // wakes accept should the sender never connect
      if (t.joinable()) t.join();
      ::close(fd);
    }
  } joiner{sink, lfd};

  InNamespace in(client_);
  ASSERT_TRUE(in.ok());
  // This thread's namespace, not the process's.
  platform::LinuxCounters counters("/proc/thread-self/net/dev");
  platform::IfCounterMap before = counters.read();
  ASSERT_TRUE(before.contains("eth9"));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<char> chunk(4 << 20, 'x');
  std::uint64_t sent = 0;
  while (sent < kBytes) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), kBytes - sent));
    ssize_t n = ::send(fd, chunk.data(), want, MSG_NOSIGNAL);
    if (n <= 0) ::close(fd);
    ASSERT_GT(n, 0) << "send failed after " << sent << " bytes";
    sent += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  sink.join();
  ::close(fd);
  ASSERT_EQ(received, kBytes);

  platform::IfCounterMap after = counters.read();
  ASSERT_TRUE(after.contains("eth9"));
  std::uint64_t tx = after["eth9"].tx - before["eth9"].tx;
  // Every payload byte went out, plus headers (a few percent); a wrapped counter would show
  // less than 4 GiB.
  EXPECT_GE(tx, kBytes);
  EXPECT_LT(tx, kBytes + kBytes / 10);
  EXPECT_GE(after["eth9"].tx, kBytes);
}

class LinuxRoute : public NetnsPair {
 protected:
  std::string prefix() const override { return "rt"; }
  // Three links eth1, eth2, usb0 with a default route each, metrics 300, 100, 200.
  void SetUp() override {
    NetnsPair::SetUp();
    if (IsSkipped()) return;
    const char* names[] = {"eth1", "eth2", "usb0"};
    const char* metrics[] = {"300", "100", "200"};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ip(vethSteps(client_, server_, names[i], i + 1))) << lastError_;
      std::string gw = "10.202." + std::to_string(i + 1) + ".2";
      ASSERT_TRUE(ip({{"-n", client_, "route", "add", "default", "via", gw, "dev", names[i],
                       "metric", metrics[i]}}))
          << lastError_;
    }
  }
  // Whether the kernel has marked eth2's default route linkdown. It does so once it has
  // processed the carrier change, which it may delay by up to a second.
  bool eth2LinkDown() {
    auto r = tools_->run({ipPath(), {"-n", client_, "route", "show", "default", "dev", "eth2"}});
    return r && r->out.find("linkdown") != std::string::npos;
  }
  std::string routeIface() {
    InNamespace in(client_);
    EXPECT_TRUE(in.ok());
    return platform::LinuxRouteReader().defaultIface();
  }
};

TEST_F(LinuxRoute, LowestMetricUnlessDownOrOverruledByARule) {
  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> change;  // applied before the check, cumulative
    bool eth2Down;                                 // the kernel's view to wait for first
    const char* want;
  };
  const std::vector<Step> steps = {
      {"lowest metric", {}, false, "eth2"},
      // The peer gone: the kernel keeps eth2's route but marks it linkdown.
      {"lowest metric's link down",
       {{"-n", server_, "link", "set", "eth2p", "down"}},
       true,
       "usb0"},
      {"a policy rule sends everything through table 100",
       {{"-n", client_, "route", "add", "default", "via", "10.202.1.2", "dev", "eth1", "table",
         "100"},
        {"-n", client_, "rule", "add", "pref", "100", "lookup", "100"}},
       true,
       "eth1"},
      {"the rule gone", {{"-n", client_, "rule", "del", "pref", "100"}}, true, "usb0"},
      {"link back up", {{"-n", server_, "link", "set", "eth2p", "up"}}, false, "eth2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(ip(s.change)) << lastError_;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (eth2LinkDown() != s.eth2Down) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the kernel never changed eth2's route";
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(routeIface(), s.want);
  }
}

TEST_F(LinuxRoute, NoDefaultRouteGivesEmpty) {
  for (const char* dev : {"eth1", "eth2", "usb0"}) {
    ASSERT_TRUE(ip({{"-n", client_, "route", "del", "default", "dev", dev}})) << lastError_;
  }
  EXPECT_EQ(routeIface(), "");
}

}  // namespace
}  // namespace lumacord::core
