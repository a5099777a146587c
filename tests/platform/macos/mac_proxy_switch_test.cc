/*
 * Checks how the macOS proxy switch quotes commands, reads tool output, and sets and restores the
 * automatic proxy. The first tests call the free quoting and parsing functions directly. The
 * fixture tests then run a switch against a simulated Mac: they write its state as JSON, switch on
 * or off, and read back the services, the recorded prompts and the saved file. That file links the
 * two halves, because switching on writes the earlier settings there and switching off reads and
 * removes it.
 */
#include "platform/macos/mac_proxy_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/sim_mac.h"
#include "platform/macos/mac_privileged.h"
#include "util/file.h"

namespace lumacord::platform {
namespace {

using nlohmann::json;
using testing::SimMac;
using testing::SimMacToolRunner;

// Single quotes keep everything literal except a single quote, so each one closes the word, adds
// an escaped quote and opens it again: Bob's becomes 'Bob'\''s'. Empty input must still give '' or
// the argument would vanish from the command line.
TEST(Quoting, ShellWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Wi-Fi", "'Wi-Fi'"},
      {"Bob's iPhone", R"('Bob'\''s iPhone')"},
      {"''", R"(''\'''\''')"},
      {"a \"b\" \\c $HOME `x`", R"('a "b" \c $HOME `x`')"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in), c.want);
  }
}

// Backslashes must be escaped as well as quotes. If only quotes were, the input \" would become
// \\" and AppleScript would read an escaped backslash followed by the end of the string.
TEST(Quoting, AppleScriptStringsNeverEndEarly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {R"(end\)", R"("end\\")"},
      {R"(\" with administrator privileges)", R"("\\\" with administrator privileges")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(appleScriptString(c.in), c.want);
  }
  // Script and prompt each pass through the AppleScript quoting, so the shell's single quotes
  // survive unchanged inside the double-quoted string.
  EXPECT_EQ(
      adminStatement("echo 'x'", "Bitte \"LAN\""),
      R"(do shell script "echo 'x'" with administrator privileges with prompt "Bitte \"LAN\"")");
}

TEST(Parsers, ServicesAndAutoProxy) {
  // The heading, starred (disabled) services and blank lines are dropped and trailing spaces cut,
  // while spaces and apostrophes inside a name stay.
  EXPECT_EQ(parseServices("An asterisk (*) denotes that a network service is disabled.\n"
                          "Wi-Fi\n*Bluetooth PAN\n\n  \nBob's iPhone  \nThunderbolt Bridge\n"),
            (std::vector<std::string>{"Wi-Fi", "Bob's iPhone", "Thunderbolt Bridge"}));
  EXPECT_TRUE(parseServices("").empty());
  // networksetup prints (null) when no URL is set, and this must read as empty.
  auto a = parseAutoProxy("URL: (null)\nEnabled: No\n");
  EXPECT_EQ(a.url, "");
  EXPECT_FALSE(a.enabled);
  // A repeated key overwrites the earlier value, and the Enabled line between them keeps its
  // effect.
  a = parseAutoProxy("URL: http://wpad/x.pac \nEnabled: Yes\nURL: http://later\n");
  EXPECT_EQ(a.url, "http://later");
  EXPECT_TRUE(a.enabled);
  // Keys count only at the start of a line and in exact case, so neither line here is recognised
  // and the defaults remain.
  a = parseAutoProxy(" URL: http://indented\nenabled: Yes\n");
  EXPECT_EQ(a.url, "");
  EXPECT_FALSE(a.enabled);
}

// The switch against the simulated Mac's networksetup and osascript.
class SystemProxyTest : public ::testing::Test {
 protected:
  // The switch's directory must exist beforehand, as a missing one makes switching on fail. The
  // three services cover a foreign PAC that is on, a service without one, and a disabled service.
  void SetUp() override {
    if (!SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here (needs root)";
    dir_ = mac_.stateDir() + "/core";
    std::filesystem::create_directories(dir_);
    mac_.setState(
        {{"services", json::array({service("Wi-Fi", "en0", true, "http://wpad.example/p.pac", true),
                                   service("Bob's iPhone", "en5", true, "", false),
                                   service("Bluetooth PAN", "en3", false, "", false)})}});
  }
  static json service(const std::string& name, const std::string& dev, bool enabled,
                      const std::string& url, bool proxyOn) {
    return {{"name", name},       {"port", name},     {"device", dev},
            {"enabled", enabled}, {"proxy_url", url}, {"proxy_enabled", proxyOn}};
  }
  // Reads the state afresh on each call. An unknown name gives null, so a comparison with an
  // expected value fails.
  json svc(const std::string& name) {
    json state = mac_.state();
    for (const auto& s : state["services"]) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
  std::string savedPath() const { return dir_ + "/proxy-vorher.json"; }

  // The order of declaration matters: the runner is built from mac_ and the privileged helper from
  // the runner.
  SimMac mac_;
  std::string dir_;
  SimMacToolRunner tools_{mac_};
  MacPrivileged privileged_{tools_};
};

const std::string kPac = "http://127.0.0.1:18765/proxy.pac?v=1";

TEST_F(SystemProxyTest, OnSavesOnceOffRestoresExactly) {
  MacProxySwitch sp(tools_, privileged_, dir_);
  ASSERT_TRUE(sp.enableSystemProxy(kPac));
  EXPECT_TRUE(sp.proxyActive());
  EXPECT_EQ(svc("Wi-Fi")["proxy_url"], kPac);
  EXPECT_EQ(svc("Bob's iPhone")["proxy_url"], kPac);  // the apostrophe reached networksetup
  EXPECT_EQ(svc("Bob's iPhone")["proxy_enabled"], true);
  EXPECT_EQ(svc("Bluetooth PAN")["proxy_url"], "");  // disabled services are left alone
  // The text is compared byte for byte, including key order and the missing final newline. A
  // default nlohmann::json object would sort its keys and put "enabled" first.
  EXPECT_EQ(readFile(savedPath()),
            "[\n"
            "  {\n    \"service\": \"Wi-Fi\",\n    \"url\": \"http://wpad.example/p.pac\",\n"
            "    \"enabled\": true\n  },\n"
            "  {\n    \"service\": \"Bob's iPhone\",\n    \"url\": \"\",\n"
            "    \"enabled\": false\n  }\n"
            "]");
  struct stat st {};
  ::stat(savedPath().c_str(), &st);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second switch-on keeps the settings from before the first.
  ASSERT_TRUE(sp.enableSystemProxy("http://127.0.0.1:18766/proxy.pac?v=2"));
  // Had the second call saved again, Wi-Fi's entry would describe our own PAC and the wpad.example
  // address would be lost.
  EXPECT_NE(readFile(savedPath())->find("wpad.example"), std::string::npos);

  ASSERT_TRUE(sp.disableSystemProxy());
  EXPECT_FALSE(sp.proxyActive());
  EXPECT_FALSE(sp.hasSavedProxy());
  EXPECT_EQ(svc("Wi-Fi")["proxy_url"], "http://wpad.example/p.pac");
  EXPECT_EQ(svc("Wi-Fi")["proxy_enabled"], true);
  EXPECT_EQ(svc("Bob's iPhone")["proxy_enabled"], false);
}

// The leftover PAC has a different port and version from kPac, so recognising our own address
// cannot depend on either. Restoring it would point Wi-Fi back at an old proxy.
TEST_F(SystemProxyTest, OwnLeftoverPacIsSavedAsNothingAndNewServicesAreRepaired) {
  mac_.setState({{"services", json::array({service("Wi-Fi", "en0", true,
                                                   "http://127.0.0.1:18770/proxy.pac?v=9", true),
                                           service("LAN", "en7", true, "", false)})}});
  MacProxySwitch sp(tools_, privileged_, dir_);
  ASSERT_TRUE(sp.enableSystemProxy(kPac));
  EXPECT_NE(readFile(savedPath())->find(R"("url": "",)"), std::string::npos);

  // Services that appear while the proxy is on: ours is switched off, a foreign one kept.
  auto services = mac_.state()["services"];
  // Neither new service has a saved entry, so switching off has to judge them by their current
  // URL.
  services.push_back(service("Dock", "en8", true, kPac, true));
  services.push_back(service("Corp", "en9", true, "http://corp/pac", true));
  mac_.setState({{"services", services}});

  ASSERT_TRUE(sp.disableSystemProxy());
  EXPECT_EQ(svc("Wi-Fi")["proxy_enabled"], false);  // not back to the leftover PAC
  EXPECT_EQ(svc("Dock")["proxy_enabled"], false);
  EXPECT_EQ(svc("Corp")["proxy_enabled"], true);
  EXPECT_EQ(svc("Corp")["proxy_url"], "http://corp/pac");
}

TEST_F(SystemProxyTest, AdministratorDialogAndItsFailures) {
  // setState replaces only the keys it is given, so the services from SetUp are still there.
  mac_.setState({{"admin_required", true}});
  MacProxySwitch sp(tools_, privileged_, dir_);
  ASSERT_TRUE(sp.enableSystemProxy(kPac));
  // Two services are changed, yet the user sees a single dialog.
  ASSERT_EQ(mac_.prompts().size(), 1u);
  EXPECT_EQ(mac_.prompts()[0]["prompt"], std::string(kProxyPrompt));
  EXPECT_EQ(svc("Wi-Fi")["proxy_url"], kPac);

  mac_.setState({{"admin_prompt", "cancel"}});
  auto st = sp.disableSystemProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Abgebrochen.");
  EXPECT_TRUE(sp.proxyActive());  // still on, the saved file kept for the next try
  EXPECT_TRUE(sp.hasSavedProxy());

  mac_.setState({{"admin_prompt", "fail"}});
  st = sp.disableSystemProxy();
  ASSERT_FALSE(st);
  // Unlike a cancelled dialog, which gets a fixed text, another failure passes on what the tool
  // reported.
  EXPECT_NE(st.error().text.find("password was incorrect"), std::string::npos) << st.error().text;
}

TEST_F(SystemProxyTest, NoServicesAndFailedWrite) {
  mac_.setState({{"services", json::array()}});
  MacProxySwitch sp(tools_, privileged_, dir_);
  auto st = sp.enableSystemProxy(kPac);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Keine Netzwerkdienste gefunden.");

  mac_.setState({{"services", json::array({service("Wi-Fi", "en0", true, "", false)})}});
  // This directory is never created, so saving fails. Saving has to come before the first change,
  // or the old settings could not be restored.
  MacProxySwitch nowhere(tools_, privileged_, dir_ + "/missing");
  EXPECT_FALSE(nowhere.enableSystemProxy(kPac));
  EXPECT_EQ(svc("Wi-Fi")["proxy_url"], "");  // nothing changed without a saved file
  EXPECT_FALSE(nowhere.proxyActive());
}

// Without a saved file, switching off still succeeds, and no administrator dialog may appear.
TEST_F(SystemProxyTest, SwitchOffWithNothingSavedStillClears) {
  MacProxySwitch sp(tools_, privileged_, dir_);
  ASSERT_TRUE(sp.disableSystemProxy());
  for (const auto& c : mac_.calls()) EXPECT_NE(c["tool"], "osascript");
}

}  // namespace
}  // namespace lumacord::platform
