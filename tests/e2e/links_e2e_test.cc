// The core's view of the links, as the front end asks for it.
#include <gtest/gtest.h>

#include "e2e/core_process.h"

namespace lumacord::testing {
namespace {

TEST(DiagE2E, TestModeSendsNullInterfaces) {
  LUMACORD_REQUIRE_NETNS();
  auto core = CoreProcess::start({.testLinks = "b=127.0.0.1:9,a=127.0.0.1:8"});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->send(R"({"cmd":"diag"})"));
  auto ev = core->waitEvent("diag");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"ev":"diag","ifaces":null})");
}

TEST(DiagE2E, ScanOfTheNamespaceShowsLoopbackAsInternal) {
  LUMACORD_REQUIRE_NETNS();
  // No test links: the core scans the (namespace's) real interfaces. Only loopback exists.
  auto core = CoreProcess::start({.testLinks = ""});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->send(R"({"cmd":"diag"})"));
  auto ev = core->waitEvent("diag");
  ASSERT_TRUE(ev);
  ASSERT_TRUE((*ev)["ifaces"].is_array()) << ev->dump();
  ASSERT_EQ((*ev)["ifaces"].size(), 1u) << ev->dump();
  const auto& lo = (*ev)["ifaces"][0];
  EXPECT_EQ(lo["name"], "lo");
  EXPECT_EQ(lo["port"], "");  // no macOS hardware-port tool here
  EXPECT_EQ(lo["up"], true);
  EXPECT_EQ(lo["used"], false);
  EXPECT_EQ(lo["why"], "intern (VPN, AirDrop, Internetfreigabe o. Ä.)");
  EXPECT_EQ(lo["addrs"][0], "127.0.0.1");
}

}  // namespace
}  // namespace lumacord::testing
