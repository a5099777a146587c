// The simulated Mac's own plumbing: tools appear only inside its namespace, keep state across
// calls, and log what they were asked.
#include "fakes/sim_mac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/tool_runner.h"

namespace lumacord::testing {
namespace {

// Runs a shell text on the simulated Mac through the real tool runner. Every call makes new
// namespaces, so a test that makes several calls shares only mac's state directory between them.
Result<platform::ToolResult> runOn(const SimMac& mac, const std::string& shell,
                                   std::optional<std::string> input = std::nullopt) {
  auto argv = mac.wrap({"/bin/sh", "-c", shell});
  platform::ToolRequest req{argv[0], {argv.begin() + 1, argv.end()}, input};
  return platform::systemToolRunner()->run(req);
}

TEST(SimMac, ToolsExistOnlyInsideAndKeepState) {
  if (!SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here (needs root)";
  SimMac mac;
  mac.setState({{"admin_required", true}});
  // The three steps are a direct change that is refused, the same change through an administrator
  // dialog, and a read of the result. The semicolon lets the script go on after the refusal, while
  // && reads the setting back only if the dialog's command succeeded.
  auto r = runOn(mac,
                 "/usr/sbin/networksetup -setautoproxyurl Wi-Fi http://x; "
                 "/usr/bin/osascript -e 'do shell script \"/usr/sbin/networksetup "
                 "-setautoproxyurl Wi-Fi http://127.0.0.1:18765/p\" with administrator "
                 "privileges with prompt \"Bitte\"' && /usr/sbin/networksetup -getautoproxyurl "
                 "Wi-Fi");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->out.find("requires admin"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("URL: http://127.0.0.1:18765/p\nEnabled: Yes"), std::string::npos)
      << r->combined;
  EXPECT_FALSE(std::filesystem::exists("/usr/sbin/networksetup"));  // nothing leaked out

  auto calls = mac.calls();
  // The log holds the refused call, osascript, the networksetup it ran as administrator, and the
  // final read, so index 2 is the privileged one.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["admin"], false);
  EXPECT_EQ(calls[2]["tool"], "networksetup");
  EXPECT_EQ(calls[2]["admin"], true);
  ASSERT_EQ(mac.prompts().size(), 1u);
  EXPECT_EQ(mac.prompts()[0]["prompt"], "Bitte");
}

TEST(SimMac, BrokenAppleScriptQuotingIsASyntaxError) {
  if (!SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here (needs root)";
  SimMac mac;
  // The inner quotes are not escaped, so the AppleScript string ends after "echo " and hi stands
  // outside it.
  auto r = runOn(mac,
                 "/usr/bin/osascript -e 'do shell script \"echo \"hi\"\" with administrator "
                 "privileges with prompt \"P\"'");
  ASSERT_TRUE(r);
  EXPECT_NE(r->exitStatus, 0);
  EXPECT_NE(r->combined.find("syntax error"), std::string::npos);
  // The script has to fail before a dialog is shown, so nothing may be logged as a prompt.
  EXPECT_TRUE(mac.prompts().empty());
}

TEST(SimMac, CancelledDialog) {
  if (!SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here (needs root)";
  SimMac mac;
  mac.setState({{"admin_prompt", "cancel"}});
  auto r = runOn(mac,
                 "/usr/bin/osascript -e 'do shell script \"true\" with administrator privileges "
                 "with prompt \"P\"'");
  ASSERT_TRUE(r);
  EXPECT_NE(r->exitStatus, 0);
  // AppleScript reports "User canceled" as error -128, which callers can look for to tell a
  // cancelled dialog from a failed command.
  EXPECT_NE(r->combined.find("(-128)"), std::string::npos);
}

}  // namespace
}  // namespace lumacord::testing
