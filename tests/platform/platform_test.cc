/*
 * Checks the platform layer on the real system: running external tools, listing network
 * interfaces, binding a socket to one of them, and choosing the host system from a setting. The
 * tool tests start small standard programs and inspect their status, output and signal state. The
 * binding test takes the loopback interface from the system list and dials a local listener
 * through it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "net/tcp.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "platform/socket_options.h"
#include "platform/tool_runner.h"

namespace lumacord::platform {
namespace {

using namespace std::chrono_literals;

// A non-zero exit status is still a result, not an error. The combined output is searched for both
// lines rather than compared, so their order is left open.
TEST(ToolRunner, CollectsOutputsAndExitStatus) {
  auto runner = systemToolRunner();
  auto r = runner->run({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_NE(r->combined.find("out\n"), std::string::npos);
  EXPECT_NE(r->combined.find("err\n"), std::string::npos);
}

TEST(ToolRunner, ArgumentsAreNeverInterpretedByAShell) {
  auto runner = systemToolRunner();
  auto r = runner->run({"/bin/echo", {"$HOME; rm -rf /", "'a b'"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, "$HOME; rm -rf / 'a b'\n");
}

// cat writes back while it is still being fed. A runner that wrote all 4 MiB before reading would
// fill both pipes, and each side would wait for the other.
TEST(ToolRunner, FeedsLargeStandardInputWithoutDeadlock) {
  auto runner = systemToolRunner();
  std::string input(4 << 20, 'x');  // larger than any pipe buffer in both directions
  auto r = runner->run({"/bin/cat", {}, input});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exitStatus, 0);
  EXPECT_EQ(r->out.size(), input.size());
}

TEST(ToolRunner, MissingProgramAndTimeout) {
  auto runner = systemToolRunner();
  EXPECT_FALSE(runner->run({"/nonexistent/tool", {}}));
  auto start = std::chrono::steady_clock::now();
  // The limit of 5 s leaves slack for a slow machine but is far below 30 s, so it proves that the
  // child was not waited for.
  auto r = runner->run({"/bin/sleep", {"30"}, std::nullopt, 100ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ToolRunner, ChildStartsWithDefaultSigpipe) {
  // This process ignores SIGPIPE; a tool writing into a closed pipe must still die of it
  // (as it would when started from a shell) instead of looping on write errors.
  auto runner = systemToolRunner();
  // grep reads its own status entry, so the mask shown is the child's, not that of this process.
  auto r = runner->run({"/bin/grep", {"SigIgn", "/proc/self/status"}});
  ASSERT_TRUE(r) << r.error().text;
  // The label "SigIgn:" contains none of these lower-case hex digits, so the first match is the
  // start of the mask.
  auto pos = r->out.find_first_of("0123456789abcdef");
  ASSERT_NE(pos, std::string::npos) << r->out;
  unsigned long long ignored = std::stoull(r->out.substr(pos), nullptr, 16);
  // Signal n is bit n-1 of the mask; SIGPIPE is 13 on Linux, so this tests bit 12, or 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Interfaces, PrefixLength) {
  struct Case {
    std::vector<unsigned char> mask;
    int bits;
  } cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},
      {{255, 255, 240, 0}, 20}, {{255, 255, 255, 252}, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixLength(c.mask.data(), c.mask.size()), c.bits);
  std::vector<unsigned char> v6(16, 0);
  for (int i = 0; i < 8; ++i) v6[i] = 0xff;
  EXPECT_EQ(prefixLength(v6.data(), 16), 64);
}

TEST(Interfaces, SystemListHasLoopback) {
  auto list = systemInterfaces()->list();
  ASSERT_TRUE(list) << list.error().text;
  bool found = false;
  for (const auto& i : *list) {
    if (!i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (a.ip.isV4() && a.ip.toString() == "127.0.0.1") {
        found = true;
        EXPECT_EQ(a.prefixLen, 8);
        EXPECT_TRUE(i.up);
        EXPECT_GT(i.index, 0u);
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(BindToInterface, BoundSocketStillReachesThroughItsInterface) {
  // Port 0 lets the system pick a free port, so the dials below must ask the listener for its
  // address.
  auto l = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto lo = systemInterfaces()->list();
  ASSERT_TRUE(lo);
  std::string name;
  unsigned index = 0;
  for (const auto& i : *lo) {
    if (i.loopback) {
      name = i.name;
      index = i.index;
    }
  }
  net::DialOptions opts;
  opts.control = [&](std::string_view network, int fd) {
    return bindToInterface(fd, network == "tcp6", name, index);
  };
  auto c = net::dialTcp((*l)->address(), opts);
  ASSERT_TRUE(c) << c.error().text;

  // No such interface exists, so binding fails, and the dial must report that instead of
  // connecting unbound.
  opts.control = [&](std::string_view network, int fd) {
    return bindToInterface(fd, network == "tcp6", "nosuchif0", 999999);
  };
  auto bad = net::dialTcp((*l)->address(), opts);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace lumacord::platform

namespace lumacord::platform {
namespace {

// The setting is trimmed and compared without regard to case, and a blank one means the native
// host. Near misses such as "darwin" are refused, with an error that names the variable and the
// allowed values.
TEST(Host, ChosenBySettingOrNative) {
  struct Case {
    const char* setting;
    std::optional<HostOs> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"", nativeHost()},        {"  ", nativeHost()},         {"macos", HostOs::kMacos},
      {"MacOS", HostOs::kMacos}, {" linux\n", HostOs::kLinux}, {"darwin", std::nullopt},
      {"mac os", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto host = chooseHost(c.setting);
    if (c.want) {
      ASSERT_TRUE(host) << host.error().text;
      EXPECT_EQ(*host, *c.want);
    } else {
      ASSERT_FALSE(host);
      EXPECT_NE(host.error().text.find("LUMACORD_PLATFORM"), std::string::npos);
      EXPECT_NE(host.error().text.find("erlaubt: macos, linux"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lumacord::platform
