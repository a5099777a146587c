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

namespace lumacord::testing {
namespace {

TEST(PlatformE2E, UnknownPlatformSettingEndsTheCore) {
  LUMACORD_REQUIRE_NETNS();
  auto core = CoreProcess::start({.env = {{"LUMACORD_PLATFORM", "windows"}}});
  ASSERT_TRUE(core);
  auto ev = core->waitEvent("fatal");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["msg"],
            "LUMACORD_PLATFORM: unbekannter Wert \u201ewindows\u201c (erlaubt: macos, linux).");
  EXPECT_EQ(core->stop(), 1);
}

// On Linux without a desktop whose proxy it can switch and without NetworkManager, the
// Linux duties answer in German and change nothing.
TEST(PlatformE2E, LinuxWithoutDesktopOrNetworkManagerSaysSo) {
  LUMACORD_REQUIRE_NETNS();
  auto core = CoreProcess::start({.testLinks = "", .env = {{"LUMACORD_PLATFORM", "linux"}}});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->waitEvent("state"));
  ASSERT_TRUE(core->send(R"({"cmd":"fixphone"})"));
  auto phone = core->waitEvent("fixphone");
  ASSERT_TRUE(phone);
  EXPECT_EQ((*phone)["ok"], false);
  EXPECT_EQ((*phone)["msg"],
            "Diese Reparatur braucht NetworkManager; er ist auf diesem System nicht verfügbar.");

  ASSERT_TRUE(core->send(R"({"cmd":"boost","on":true})"));
  auto toast = core->waitEvent("toast");
  ASSERT_TRUE(toast);
  const std::string msg = (*toast)["msg"];
  EXPECT_NE(msg.find("von Hand"), std::string::npos) << msg;
  EXPECT_NE(msg.find("http://127.0.0.1:"), std::string::npos) << msg;
  EXPECT_NE(msg.find("/proxy.pac?v="), std::string::npos) << msg;
  auto state = core->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["boost"], false);
}

}  // namespace
}  // namespace lumacord::testing
