// The link probe against a listener on loopback, and its target setting.
#include "core/uplink/link_probe.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

// Checks three probe outcomes on loopback: a positive connect time, -1ns when nothing listens, and
// 0ns without dialling in test mode. The listener never accepts; the kernel completes the
// handshake into its queue, where the test sees whether a dial arrived. A second test covers the
// target taken from the environment.
LinkInfo loopbackLink() { return {"lo", "Leitung lo", "127.0.0.1", ::if_nametoindex("lo"), false}; }

// A listening socket whose queue the test can look at without accepting.
class RawListener {
 public:
  RawListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so bind picks a free one and getsockname writes it back into a;
    // the chain stops at the first failure.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The zero timeout makes this a snapshot. Nothing takes a connection off the queue, so the
  // no-dial check must come before the real probe.
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

TEST(ProbeLink, ConnectTimeOverTheLink) {
  RawListener target;
  ASSERT_TRUE(target.ok());
  ProbeOptions opts;
  opts.target = target.address();

  StartValues testMode;
  testMode.testLinks = NameMap{};
  EXPECT_EQ(probeLink(loopbackLink(), testMode, opts), 0ns);
  EXPECT_FALSE(target.pending());  // test mode never dials

  auto took = probeLink(loopbackLink(), StartValues{}, opts);
  EXPECT_GT(took, 0ns);
  EXPECT_LT(took, kProbeTimeout);
  EXPECT_TRUE(target.pending());

  opts.target = "127.0.0.1:1";  // nothing listens
  EXPECT_EQ(probeLink(loopbackLink(), StartValues{}, opts), -1ns);
}

TEST(ProbeLink, TargetSetting) {
  ::unsetenv("LUMACORD_PROBE_TARGET");
  EXPECT_EQ(probeOptionsFromEnv().target, "1.1.1.1:443");
  ::setenv("LUMACORD_PROBE_TARGET", "127.0.0.1:9", 1);
  EXPECT_EQ(probeOptionsFromEnv().target, "127.0.0.1:9");
  ::setenv("LUMACORD_PROBE_TARGET", "", 1);
  // A variable set to an empty string gives the default target, as an unset one does.
  EXPECT_EQ(probeOptionsFromEnv().target, "1.1.1.1:443");
  ::unsetenv("LUMACORD_PROBE_TARGET");
}

}  // namespace
}  // namespace lumacord::core
