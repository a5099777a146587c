/*
 * Checks pointing a Linux desktop's system proxy at a PAC address and putting the earlier settings
 * back. Desktop detection, the saved settings' text form and GVariant quoting are tested on plain
 * values, and the refusals and tool failures on RecordingRunner, which starts no process. The
 * round trips use real dconf, gsettings and kioslaverc in the private session of the
 * ProxyInSession fixture. What ties switches together is the data directory: enableSystemProxy
 * saves the earlier values there, and disableSystemProxy, called on the same object or on a later
 * one with that directory, restores them.
 */
#include "platform/linux/linux_proxy_switch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/temp_dir.h"
#include "fakes/desktop_session.h"
#include "platform/unavailable.h"
#include "util/file.h"

// POSIX leaves it to the program to declare environ; Background hands it to posix_spawn.
extern char** environ;

namespace lumacord::platform {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::TempDir;

const std::string kPac = "http://127.0.0.1:18765/proxy.pac?k=1";

// The text goes in twice, as the output and as the combined output, so a test does not depend on
// which of them the switch reads for its error message.
platform::ToolResult answered(int status, std::string out) { return {status, out, out}; }

TEST(Desktop, FromTheSessionsVariables) {
  struct Case {
    const char* xdg;
    const char* kdeVersion;
    bool kwrite6;
    Desktop want;
  };
  // One known entry in the colon-separated list is enough: "ubuntu:GNOME" gives kGnome. For KDE
  // the version goes before the tool: "5" stays kKde5 although kwriteconfig6 exists, and "6" is
  // kKde6 without it. With an empty version the tool's presence decides, and without the tool the
  // answer is kKde5.
  const Case cases[] = {
      {"GNOME", "", false, Desktop::kGnome},        {"ubuntu:GNOME", "", false, Desktop::kGnome},
      {"Budgie:GNOME", "", false, Desktop::kGnome}, {"X-Cinnamon", "", false, Desktop::kGnome},
      {"MATE", "", false, Desktop::kGnome},         {"KDE", "5", true, Desktop::kKde5},
      {"KDE", "6", false, Desktop::kKde6},          {"KDE", "", true, Desktop::kKde6},
      {"KDE", "", false, Desktop::kKde5},           {"XFCE", "", false, Desktop::kUnknown},
      {"", "", false, Desktop::kUnknown},           {"sway:wlroots", "", false, Desktop::kUnknown},
      {"gnome", "", false, Desktop::kUnknown},  // the names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg) + "/" + c.kdeVersion);
    // The lambda answers in place of the file system, so the result does not depend on what is
    // installed on the machine running the test.
    EXPECT_EQ(detectDesktop(c.xdg, c.kdeVersion,
                            [&](const char* path) {
                              return c.kwrite6 && std::string(path) == "/usr/bin/kwriteconfig6";
                            }),
              c.want);
  }
}

TEST(SavedSettings, FileFormRoundTrips) {
  // An unset key and an explicit 'none' have to stay apart in the file: the first is written as
  // null and reset on restore, the second is a value to write back with its quotes.
  std::vector<SavedSetting> saved = {{"gnome", "/system/proxy/autoconfig-url", std::nullopt},
                                     {"gnome", "/system/proxy/mode", "'none'"}};
  std::string text = encodeSavedSettings(saved);
  // The exact text is compared, so a renamed field fails here even if encoding and decoding still
  // agree with each other.
  EXPECT_EQ(text,
            "[\n  {\n    \"store\": \"gnome\",\n    \"key\": \"/system/proxy/autoconfig-url\",\n"
            "    \"value\": null\n  },\n  {\n    \"store\": \"gnome\",\n"
            "    \"key\": \"/system/proxy/mode\",\n    \"value\": \"'none'\"\n  }\n]");
  EXPECT_EQ(decodeSavedSettings(text), saved);
  // One bad part rejects the whole text: no JSON at all, an object or a number in the wrong place,
  // a missing key, or a value that is neither a string nor null. The answer is nullopt, not a
  // shorter list.
  for (const char* bad :
       {"", "{}", "[1]", R"([{"store":"gnome"}])", R"([{"store":"gnome","key":"k","value":3}])"}) {
    EXPECT_EQ(decodeSavedSettings(bad), std::nullopt) << bad;
  }
}

// dconf parses a value to write as GVariant text, so an address needs its own quotes. In the
// second string the quote and the backslash each gain a backslash.
TEST(SavedSettings, GVariantStrings) {
  EXPECT_EQ(gvariantString("http://a/b.pac"), "'http://a/b.pac'");
  EXPECT_EQ(gvariantString(R"(it's \x)"), R"('it\'s \\x')");
}

// Records every request; answers from a table keyed by the arguments, else exit 0.
class RecordingRunner final : public platform::ToolRunner {
 public:
  std::vector<std::string> calls;
  // The key is the path and the arguments joined with blanks. A key that differs from the real
  // call in one character is not found, and the call then succeeds.
  std::map<std::string, Result<platform::ToolResult>> answers;
  Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
    std::string joined = req.path;
    for (const auto& a : req.args) joined += " " + a;
    calls.push_back(joined);
    auto it = answers.find(joined);
    // An unlisted call exits 0 with no output, which is also how dconf read reports an unset key.
    // By default the switch therefore sees a desktop without proxy settings.
    return it == answers.end() ? Result<platform::ToolResult>(answered(0, "")) : it->second;
  }
};

TEST(LinuxProxySwitch, UnknownDesktopChangesNothing) {
  TempDir dir;
  RecordingRunner tools;
  LinuxProxySwitch proxy(tools, dir.path(), Desktop::kUnknown);
  // The refusal comes before a tool is run or a file is saved. Its message carries the PAC
  // address, so the user can enter it by hand.
  auto st = proxy.enableSystemProxy(kPac);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, manualProxyText(kPac));
  EXPECT_NE(st.error().text.find(kPac), std::string::npos);
  EXPECT_TRUE(tools.calls.empty());
  EXPECT_FALSE(proxy.hasSavedProxy());
  EXPECT_FALSE(proxy.proxyActive());
  EXPECT_TRUE(proxy.disableSystemProxy());  // nothing saved, nothing to do
  EXPECT_TRUE(tools.calls.empty());
}

TEST(LinuxProxySwitch, ToolFailures) {
  const std::string readMode = "/usr/bin/dconf read /system/proxy/mode";
  // The quotes around auto are part of the argument: dconf wants GVariant text, and no shell is
  // there to strip them.
  const std::string writeMode = "/usr/bin/dconf write /system/proxy/mode 'auto'";
  struct Case {
    const char* name;
    std::string failing;
    bool fileAfter;
  };
  // Reading comes before writing. If a read fails, the earlier value is unknown, so going on would
  // overwrite something that could not be restored. If a write fails, another key may already have
  // changed, so the record has to stay.
  const Case cases[] = {
      {"a read fails: nothing saved, nothing written", readMode, false},
      {"a write fails: the saved file stays for the restore", writeMode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingRunner tools;
    // The answer ends in a newline and the expected error text does not: the tool's output is
    // trimmed on its way into the error.
    tools.answers.emplace(c.failing, answered(1, "error: Could not connect: No such file\n"));
    LinuxProxySwitch proxy(tools, dir.path(), Desktop::kGnome);
    auto st = proxy.enableSystemProxy(kPac);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "error: Could not connect: No such file");
    // Saved and active are separate states: after the failed write there is a file to restore
    // from, yet the proxy does not count as active.
    EXPECT_EQ(proxy.hasSavedProxy(), c.fileAfter);
    EXPECT_FALSE(proxy.proxyActive());
    if (!c.fileAfter) {
      for (const auto& call : tools.calls) EXPECT_EQ(call.find(" write "), std::string::npos);
    }
  }
}

// ---- Real dconf and kioslaverc in a private session.

class ProxyInSession : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so the tests can use session_
  // without checking it again.
  void SetUp() override {
    if (!session_.error().empty()) GTEST_SKIP() << session_.error();
  }
  // Returns the raw output, newline included: "'none'\n" for a set key and "" for an unset one.
  // Reading an unset key is no failure, since dconf still exits 0.
  std::string dconfRead(const std::string& key) {
    auto r = session_.run("/usr/bin/dconf", {"read", key});
    EXPECT_TRUE(r && r->exitStatus == 0);
    return r ? r->out : "";
  }
  // The value is GVariant text, so strings need their inner quotes. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  void dconfWrite(const std::string& key, const std::string& value) {
    auto r = session_.run("/usr/bin/dconf", {"write", key, value});
    ASSERT_TRUE(r && r->exitStatus == 0) << (r ? r->combined : r.error().text);
  }
  // gsettings prints the effective value, which for an unset key is the schema's default. Whether
  // a key is really unset can only be seen with dconfRead.
  std::string gsettings(const std::string& key) {
    auto r = session_.run("/usr/bin/gsettings", {"get", "org.gnome.system.proxy", key});
    return r ? r->out : "";
  }
  std::string kioslaverc() { return readFile(session_.configHome() + "/kioslaverc").value_or(""); }

  // GoogleTest builds a new fixture object for each test, so neither settings nor saved files pass
  // from one test to the next. Within a test, the cases of a loop do share both.
  DesktopSession session_;
  TempDir data_;
};

// A GNOME without dconf-cli: the switch finds no /usr/bin/dconf and goes through gsettings.
bool withoutDconfCli(const char* path) { return std::string(path) != "/usr/bin/dconf"; }

TEST_F(ProxyInSession, GnomeRoundTripsExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> mode, url;  // before; none: unset
  };
  const Case cases[] = {
      {"never set: stays unset", std::nullopt, std::nullopt},
      {"an explicit 'none' is kept", "'none'", std::nullopt},
      {"the user's own PAC comes back", "'auto'", "'http://wpad.example/proxy.pac'"},
      {"manual proxy with a leftover URL", "'manual'", "''"},
  };
  for (bool dconfCli : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dconfCli ? " (dconf-cli)" : " (gsettings)"));
      // The starting values go in through dconf in both rounds, because it shows exactly what is
      // stored. The reset matters as well: the session still holds what the previous case left.
      for (auto [key, value] : {std::pair{"/system/proxy/mode", c.mode},
                                std::pair{"/system/proxy/autoconfig-url", c.url}}) {
        if (value) {
          dconfWrite(key, *value);
        } else {
          ASSERT_TRUE(session_.run("/usr/bin/dconf", {"reset", key}));
        }
      }
      LinuxProxySwitch proxy(session_.runner(), data_.path(), Desktop::kGnome,
                             dconfCli ? nullptr : withoutDconfCli);
      ASSERT_TRUE(proxy.enableSystemProxy(kPac));
      EXPECT_TRUE(proxy.proxyActive());
      EXPECT_TRUE(proxy.hasSavedProxy());
      EXPECT_EQ(gsettings("mode"), "'auto'\n");
      EXPECT_EQ(gsettings("autoconfig-url"), "'" + kPac + "'\n");
      struct stat st {};
      ASSERT_EQ(::stat((data_.path() + "/proxy-vorher.json").c_str(), &st), 0);
      // The mask leaves the permission bits; 0600 lets only the owner read or change the saved
      // settings.
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      ASSERT_TRUE(proxy.disableSystemProxy());
      EXPECT_FALSE(proxy.proxyActive());
      EXPECT_FALSE(proxy.hasSavedProxy());
      // gsettings cannot tell a key set to its default from an unset one: that key is reset.
      auto after = [&](const std::optional<std::string>& before, const char* dflt) {
        // With mode 'none' before, dconf-cli must give back "'none'\n", while gsettings leaves the
        // key unset and the read is empty. 'manual' is not the default and comes back either way.
        return before && (dconfCli || *before != dflt) ? *before + "\n" : "";
      };
      EXPECT_EQ(dconfRead("/system/proxy/mode"), after(c.mode, "'none'"));
      EXPECT_EQ(dconfRead("/system/proxy/autoconfig-url"), after(c.url, "''"));
    }
  }
}

TEST_F(ProxyInSession, GnomeRestoreAfterACrashAndRepeatedSwitches) {
  dconfWrite("/system/proxy/mode", "'none'");
  {
    // The second enable runs while the first one's address is in place. Saving again at that point
    // would record our own address as the user's and lose the 'none'.
    LinuxProxySwitch first(session_.runner(), data_.path(), Desktop::kGnome);
    ASSERT_TRUE(first.enableSystemProxy(kPac));
    // A second switch (another port) keeps what was there before the first one.
    ASSERT_TRUE(first.enableSystemProxy("http://127.0.0.1:18766/proxy.pac"));
  }  // the process ends without switching back
  // A new object on the same directory plays the restarted program. It finds the saved file, but
  // proxyActive is false although the desktop still has the address that first wrote.
  LinuxProxySwitch next(session_.runner(), data_.path(), Desktop::kGnome);
  EXPECT_TRUE(next.hasSavedProxy());
  EXPECT_FALSE(next.proxyActive());
  ASSERT_TRUE(next.disableSystemProxy());
  EXPECT_EQ(dconfRead("/system/proxy/mode"), "'none'\n");
  // The address was unset before the first switch, so the restore resets it and the read is empty.
  EXPECT_EQ(dconfRead("/system/proxy/autoconfig-url"), "");
}

TEST_F(ProxyInSession, DconfCliRemovedBetweenACrashAndTheNextRun) {
  // The first run saved through dconf-cli and ended without switching back; the next runs on
  // a GNOME without it. Its switch keeps the first run's records (ours is on now, nothing of
  // the user's to save), and switching off puts back the user's PAC through gsettings.
  dconfWrite("/system/proxy/mode", "'auto'");
  dconfWrite("/system/proxy/autoconfig-url", "'http://wpad.example/proxy.pac'");
  {
    LinuxProxySwitch first(session_.runner(), data_.path(), Desktop::kGnome);
    ASSERT_TRUE(first.enableSystemProxy(kPac));
  }
  LinuxProxySwitch next(session_.runner(), data_.path(), Desktop::kGnome, withoutDconfCli);
  ASSERT_TRUE(next.enableSystemProxy(kPac));
  EXPECT_EQ(gsettings("autoconfig-url"), "'" + kPac + "'\n");
  // The two tools name the same setting differently, /system/proxy/mode for dconf and
  // org.gnome.system.proxy mode for gsettings. Records made through one have to be restorable
  // through the other.
  ASSERT_TRUE(next.disableSystemProxy());
  EXPECT_EQ(dconfRead("/system/proxy/mode"), "'auto'\n");
  EXPECT_EQ(dconfRead("/system/proxy/autoconfig-url"), "'http://wpad.example/proxy.pac'\n");
}

TEST(LinuxProxySwitch, GnomeWithoutAnyToolNamesThePacToSetByHand) {
  TempDir dir;
  RecordingRunner tools;
  // The check denies every path, so no tool counts as installed. A known desktop then ends in the
  // same message as an unknown one.
  LinuxProxySwitch proxy(tools, dir.path(), Desktop::kGnome, [](const char*) { return false; });
  auto st = proxy.enableSystemProxy(kPac);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, manualProxyText(kPac));
  EXPECT_TRUE(tools.calls.empty());
}

TEST_F(ProxyInSession, GnomeLeftPointingAtOursWithoutAFile) {
  // A run switched without its file (it was removed): switching on saves nothing of ours,
  // switching off turns ours off; a foreign PAC is left alone.
  dconfWrite("/system/proxy/autoconfig-url", "'http://127.0.0.1:18770/proxy.pac'");
  dconfWrite("/system/proxy/mode", "'auto'");
  LinuxProxySwitch proxy(session_.runner(), data_.path(), Desktop::kGnome);
  // The address has another port than kPac and still counts as ours. With no saved value to return
  // to, the mode becomes 'none'.
  ASSERT_TRUE(proxy.disableSystemProxy());
  EXPECT_EQ(dconfRead("/system/proxy/mode"), "'none'\n");

  dconfWrite("/system/proxy/mode", "'auto'");
  // If our own address were saved here as the user's, switching off would bring it back.
  ASSERT_TRUE(proxy.enableSystemProxy(kPac));
  ASSERT_TRUE(proxy.disableSystemProxy());
  EXPECT_EQ(dconfRead("/system/proxy/mode"), "");  // saved as never set
  EXPECT_EQ(dconfRead("/system/proxy/autoconfig-url"), "");

  dconfWrite("/system/proxy/autoconfig-url", "'http://wpad.example/p.pac'");
  dconfWrite("/system/proxy/mode", "'auto'");
  ASSERT_TRUE(proxy.disableSystemProxy());
  EXPECT_EQ(dconfRead("/system/proxy/mode"), "'auto'\n");
}

// Both switches share one data directory. The second has to add its kioslaverc records to the
// GNOME ones already there; replacing the file would lose the 'manual' mode.
TEST_F(ProxyInSession, ADesktopChangeBetweenSwitchesLosesNothing) {
  dconfWrite("/system/proxy/mode", "'manual'");
  std::ofstream(session_.configHome() + "/kioslaverc") << "[Proxy Settings]\nProxyType=4\n";
  LinuxProxySwitch gnome(session_.runner(), data_.path(), Desktop::kGnome);
  ASSERT_TRUE(gnome.enableSystemProxy(kPac));
  // The next run is a Plasma session; the file from the first switch is still there.
  LinuxProxySwitch kde(session_.runner(), data_.path(), Desktop::kKde5);
  ASSERT_TRUE(kde.enableSystemProxy(kPac));
  EXPECT_NE(kioslaverc().find("ProxyType=2"), std::string::npos);
  // One call restores both stores: the KDE switch also puts the dconf keys back, from the records
  // that the GNOME switch made.
  ASSERT_TRUE(kde.disableSystemProxy());
  EXPECT_EQ(dconfRead("/system/proxy/mode"), "'manual'\n");
  EXPECT_EQ(dconfRead("/system/proxy/autoconfig-url"), "");
  EXPECT_NE(kioslaverc().find("ProxyType=4"), std::string::npos) << kioslaverc();
  EXPECT_EQ(kioslaverc().find("Proxy Config Script"), std::string::npos) << kioslaverc();
}

// A process of the session's own in the background (dbus-monitor), its output in a file.
class Background {
 public:
  Background(const DesktopSession& s, std::vector<std::string> argv, const std::string& out) {
    // env takes NAME=value arguments, sets them and then runs the program in its own place. So
    // pid_ is the program itself and the destructor's signal reaches it.
    std::vector<std::string> args = {"/usr/bin/env"};
    for (auto& e : s.env()) args.push_back(e);
    args.insert(args.end(), argv.begin(), argv.end());
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned. The null pointer marks the end of the list.
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After a failed spawn the content of pid_ is unspecified, so it is set back to -1 for started
    // and the destructor.
    if (::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    // The check is vital: kill with 0 or -1 would signal a whole group of processes, not one
    // child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting collects the child, so no zombie remains. It also makes sure the monitor has ended
    // before the fixture's session goes away, as the test's local object is destroyed first.
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // Tells only that the process was created. Whether it is listening yet has to be found out
  // separately, as the probe loop below does.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(ProxyInSession, KdeRoundTripsAndTellsKio) {
  // The monitor sees every KIO scheduler signal on the session bus.
  std::string monitorOut = data_ / "monitor.txt";
  Background monitor(
      session_,
      {"/usr/bin/dbus-monitor", "--session", "type='signal',interface='org.kde.KIO.Scheduler'"},
      monitorOut);
  ASSERT_TRUE(monitor.started());
  // The file is read anew on each call because the monitor keeps adding to it.
  auto seen = [&](const std::string& what) {
    return readFile(monitorOut).value_or("").find(what) != std::string::npos;
  };
  // Ready once a probe signal shows up in its output.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // A signal sent before the monitor has subscribed is lost, so the probe is repeated until one is
  // recorded. Switching earlier could miss the very signal this test waits for.
  while (!seen("member=probe") && std::chrono::steady_clock::now() < deadline) {
    (void)session_.run("/usr/bin/dbus-send", {"--session", "--type=signal", "/KIO/Scheduler",
                                              "org.kde.KIO.Scheduler.probe"});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen("member=probe"));

  struct Case {
    const char* name;
    std::string before;  // kioslaverc's text before the switch
    std::string after;   // ... and after it was switched back
  };
  const Case cases[] = {
      {"no file: keys deleted again", "", ""},
      {"a manual proxy and another group stay",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example:3128\n\n[Other]\nx=1\n",
       "[Other]\nx=1\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example:3128\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = session_.configHome() + "/kioslaverc";
    // An empty "before" means no file at all, so the previous case's file has to go. That removing
    // a missing file fails does not matter.
    std::remove(path.c_str());
    if (!c.before.empty()) std::ofstream(path) << c.before;
    LinuxProxySwitch proxy(session_.runner(), data_.path(), Desktop::kKde5);
    ASSERT_TRUE(proxy.enableSystemProxy(kPac));
    std::string on = kioslaverc();
    EXPECT_NE(on.find("ProxyType=2\n"), std::string::npos) << on;
    EXPECT_NE(on.find("Proxy Config Script=" + kPac + "\n"), std::string::npos) << on;
    ASSERT_TRUE(proxy.disableSystemProxy());
    std::string off = kioslaverc();
    EXPECT_EQ(off.find("Proxy Config Script"), std::string::npos) << off;
    // "after" serves as a flag here: if it is empty, ProxyType must be gone; otherwise the manual
    // proxy and the other group are looked up by their lines.
    if (c.after.empty()) {
      EXPECT_EQ(off.find("ProxyType"), std::string::npos) << off;
    } else {
      // KConfig may order groups its own way: compare the groups' lines.
      EXPECT_NE(off.find("ProxyType=1\nhttpProxy=http://proxy.example:3128"), std::string::npos)
          << off;
      EXPECT_NE(off.find("[Other]\nx=1"), std::string::npos) << off;
    }
  }
  // Switching on and off told running applications to re-read their settings.
  deadline = std::chrono::steady_clock::now() + 20s;
  // The monitor writes with a delay, so the signal may reach the file after the switch has
  // returned. The first occurrence ends the wait.
  while (!seen("member=reparseSlaveConfiguration") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen("member=reparseSlaveConfiguration"));
}

}  // namespace
}  // namespace lumacord::platform
