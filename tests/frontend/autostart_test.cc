// The login entry: where it lives, what it says (checked by desktop-file-validate where it is
// installed) and how it is written and removed on a real file system.
#include "frontend/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "e2e/temp_dir.h"
#include "util/file.h"

namespace lumacord::frontend {
namespace {

using lumacord::testing::TempDir;

// The XDG folder counts only when it starts with a slash, and slashes at its end are dropped;
// otherwise home plus .config takes its place. With xdg "cfg" and home "/home/u" the file lies
// below /home/u/.config. If neither is absolute the result is an error, not a path relative to the
// current folder.
TEST(AutostartFile, XdgConfigHomeWhenAbsoluteElseHomeDotConfig) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* file;  // nullptr: an error
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/autostart/lumacord.desktop"},
      {"/x/cfg//", "/home/u", "/x/cfg/autostart/lumacord.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/lumacord.desktop"},
      {"cfg", "/home/u", "/home/u/.config/autostart/lumacord.desktop"},  // relative: ignored
      {"", "/home/u/", "/home/u/.config/autostart/lumacord.desktop"},
      {"", "", nullptr},
      {"cfg", "home", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg) + " | " + c.home);
    Result<std::string> f = autostartFile(c.xdg, c.home);
    if (c.file == nullptr) {
      EXPECT_FALSE(f);
    } else {
      // ASSERT leaves the whole test, so *f is not read from an error; the rows after a failing
      // one are then not run.
      ASSERT_TRUE(f) << f.error().text;
      EXPECT_EQ(*f, c.file);
    }
  }
}

// Linux appends " (deleted)" to the target of /proc/self/exe once the running binary is replaced
// or removed. The suffix is cut off so that the path names the place of the new binary. A relative
// or empty path gives an error.
TEST(InstalledProgram, AReplacedBinaryIsStartedWhereItWas) {
  EXPECT_EQ(installedProgram("/usr/bin/lumacord").value_or(""), "/usr/bin/lumacord");
  EXPECT_EQ(installedProgram("/usr/bin/lumacord (deleted)").value_or(""), "/usr/bin/lumacord");
  EXPECT_FALSE(installedProgram("lumacord"));
  EXPECT_FALSE(installedProgram(""));
}

TEST(DesktopExecArg, ReservedCharactersAreQuotedAndEscapedForTheFile) {
  struct Case {
    const char* arg;
    const char* written;  // nullptr: an error
  };
  // Two escapings apply in turn: inside the quotes a backslash goes before a quote, backtick,
  // dollar or backslash, then the desktop file's own string rule doubles each backslash. So $
  // becomes \$ and then \\$, and a single backslash ends up as four. A percent sign is doubled
  // because Exec reads it as a field code, but it does not call for quotes; a space or semicolon
  // does, and stays as it is within them.
  const Case cases[] = {
      {"/usr/bin/lumacord", "/usr/bin/lumacord"},
      {"/opt/Meine Programme/lumacord", R"("/opt/Meine Programme/lumacord")"},
      {"/opt/100%/lumacord", "/opt/100%%/lumacord"},
      {"/opt/$HOME/lumacord", R"("/opt/\\$HOME/lumacord")"},
      {"/opt/a\"b/lumacord", R"("/opt/a\\"b/lumacord")"},
      {"/opt/a\\b/lumacord", R"("/opt/a\\\\b/lumacord")"},
      {"/opt/a`b;c/lumacord", R"("/opt/a\\`b;c/lumacord")"},
      {"/opt/Grüße/lumacord", "/opt/Grüße/lumacord"},
      {"/opt/a\nb/lumacord", nullptr},
      {"/opt/a\tb/lumacord", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Result<std::string> w = desktopExecArg(c.arg);
    if (c.written == nullptr) {
      EXPECT_FALSE(w);
    } else {
      ASSERT_TRUE(w) << w.error().text;
      EXPECT_EQ(*w, c.written);
    }
  }
}

TEST(AutostartEntry, StartsTheProgramWithoutTheBrowser) {
  Result<std::string> e = autostartEntry("/usr/bin/lumacord");
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(*e,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Lumacord\n"
            "Comment=Lumacord startet mit der Anmeldung im Hintergrund\n"
            "Exec=/usr/bin/lumacord -no-browser\n"
            "Icon=lumacord\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(autostartEntry("bin/lumacord"));
  // A line feed would end the Exec line and start a second key, so no entry is made from such a
  // path.
  EXPECT_FALSE(autostartEntry("/opt/a\nExec=/bin/evil"));
}

TEST(AutostartEntry, DesktopFileValidateAcceptsEveryPathThatCanBeWritten) {
  const char* validate = "/usr/bin/desktop-file-validate";
  if (::access(validate, X_OK) != 0) GTEST_SKIP() << "desktop-file-utils is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The third path puts the percent sign and the four characters that need a backslash into one
  // argument.
  for (const char* program : {"/usr/bin/lumacord", "/opt/Meine Programme/lumacord",
                              "/opt/100%/$x/a\"b\\c`d/lumacord", "/opt/Grüße/lumacord"}) {
    SCOPED_TRACE(program);
    Result<std::string> e = autostartEntry(program);
    ASSERT_TRUE(e) << e.error().text;
    std::string file = dir / "lumacord.desktop";
    ASSERT_TRUE(writeFileAtomic(file, *e, 0644));
    std::string cmd = validate;
    // The validator's stderr joins stdout, so its messages reach out and are shown when a check
    // fails.
    cmd.append(" ").append(file).append(" 2>&1");
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The pipe has been read to its end before pclose, which returns the wait status: 0 means a
    // normal exit with code 0.
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
}

TEST(Autostart, WritesTheEntryWholeAndRemovesIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The folders below the temporary one do not exist yet.
  Autostart a(dir / "cfg/autostart/lumacord.desktop", "/usr/bin/lumacord");
  EXPECT_FALSE(a.enabled());
  // set(true) has to create both missing folders before it can write the file.
  ASSERT_TRUE(a.set(true));
  EXPECT_TRUE(a.enabled());
  EXPECT_EQ(readFile(a.file()), autostartEntry("/usr/bin/lumacord").value());
  struct stat st {};
  ASSERT_EQ(::stat(a.file().c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits, so
  // a stray one of these fails too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* folder : {"cfg", "cfg/autostart"}) {
    ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // Written again over an entry of an older program; no temporary file stays behind.
  ASSERT_TRUE(writeFileAtomic(a.file(), "[Desktop Entry]\nExec=/old/lumacord\n", 0644));
  ASSERT_TRUE(a.set(true));
  EXPECT_EQ(readFile(a.file()), autostartEntry("/usr/bin/lumacord").value());
  // The default-constructed iterator is the end, so the distance is the number of names in the
  // folder: 1 means the entry alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "cfg/autostart"),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(a.set(false));
  EXPECT_FALSE(a.enabled());
  EXPECT_TRUE(a.set(false));  // already gone
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A regular file named cfg makes it impossible to create cfg/autostart below it, and this holds
  // for root too, unlike a folder without write permission.
  ASSERT_TRUE(writeFileAtomic(dir / "cfg", "a file where the folder should be", 0644));
  Autostart a(dir / "cfg/autostart/lumacord.desktop", "/usr/bin/lumacord");
  Status s = a.set(true);
  EXPECT_FALSE(s);
  EXPECT_FALSE(a.enabled());
  // A relative program is never written.
  Autostart relative(dir / "ok/lumacord.desktop", "lumacord");
  EXPECT_FALSE(relative.set(true));
  EXPECT_FALSE(relative.enabled());
}

}  // namespace
}  // namespace lumacord::frontend
