/*
 * Turns the switch for starting at login into a desktop entry on disk. The entry's path comes from
 * the environment and its Exec line from the path of the running binary. forThisProgram resolves
 * both once and keeps them, so enabled and set look nothing up again. Whether the switch is on is
 * read from the file system at each call, and the entry's text is built anew at each switch-on.
 */
#include "frontend/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/desktop.h"
#include "util/file.h"

namespace lumacord::frontend {
namespace {

constexpr std::string_view kDeleted = " (deleted)";
// The characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Makes every missing folder of dir with mode 0700.
Status makeFolders(const std::string& dir) {
  // For "/home/u/.config" the rounds try "/home", "/home/u" and the whole path. The search starts
  // at 1 because the root's slash would give an empty prefix; npos makes substr take everything,
  // which is the last round.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(errnoError(("mkdir " + prefix).c_str(), errno));
    }
    if (pos == std::string::npos) break;
  }
  // mkdir also reports EEXIST when a plain file has the name, so the end result is checked. stat
  // follows links: a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(dir + " ist kein Ordner");
  }
  return {};
}

}  // namespace

Result<std::string> autostartFile(std::string_view xdgConfigHome, std::string_view home) {
  std::string config;
  if (xdgConfigHome.starts_with('/')) {
    config = xdgConfigHome;
  } else if (home.starts_with('/')) {
    config = joinPath(home, ".config");
  } else {
    return fail("Weder XDG_CONFIG_HOME noch HOME nennen einen absoluten Ordner");
  }
  while (config.size() > 1 && config.ends_with('/')) config.pop_back();
  return joinPath(joinPath(config, "autostart"), "lumacord.desktop");
}

Result<std::string> installedProgram(std::string_view ownPath) {
  if (ownPath.ends_with(kDeleted)) ownPath.remove_suffix(kDeleted.size());
  if (!ownPath.starts_with('/')) return fail("Der Pfad des Programms ist nicht absolut");
  return std::string(ownPath);
}

Result<std::string> desktopExecArg(std::string_view arg) {
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    // As unsigned char, the bytes of UTF-8 text from 0x80 up are not negative and so do not count
    // as control characters.
    if (u < 0x20 || u == 0x7f) return fail("Der Pfad des Programms enthält ein Steuerzeichen");
    // A single "%" would begin a field code in an Exec key.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside quotes these take a backslash, and the key's string value doubles every
    // backslash: '"' is written as \\" and a backslash as four.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // Three backslashes here and the character itself below make the four.
    if (c == '\\') out += "\\\\\\";
    out += c;
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> autostartEntry(std::string_view program) {
  if (!program.starts_with('/')) return fail("Der Pfad des Programms ist nicht absolut");
  Result<std::string> exec = desktopExecArg(program);
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lumacord\n"
         "Comment=Lumacord startet mit der Anmeldung im Hintergrund\n"
         "Exec=" +
         *exec +
         " -no-browser\n"
         "Icon=lumacord\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<Autostart> Autostart::forThisProgram() {
#ifdef __APPLE__
  return fail("Mit der Anmeldung starten gibt es auf dem Mac noch nicht");
#else
  // getenv gives null for an unset variable, from which no string_view may be built. The empty
  // text fails the leading-slash tests in autostartFile.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  Result<std::string> file = autostartFile(xdg ? xdg : "", home ? home : "");
  if (!file) return fail(file.error());
  Result<std::string> self = platform::ownExecutablePath();
  if (!self) return fail(self.error());
  Result<std::string> program = installedProgram(*self);
  if (!program) return fail(program.error());
  return Autostart(std::move(*file), std::move(*program));
#endif
}

bool Autostart::enabled() const {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone still counts as an entry.
  return ::lstat(file_.c_str(), &st) == 0;
}

Status Autostart::set(bool on) const {
  if (!on) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return fail(errnoError(("unlink " + file_).c_str(), errno));
    }
    return {};
  }
  // The text comes first: a program path that cannot be written fails before a folder is made.
  Result<std::string> text = autostartEntry(program_);
  if (!text) return fail(text.error());
  if (Status s = makeFolders(file_.substr(0, file_.rfind('/'))); !s) return s;
  return writeFileAtomic(file_, *text, 0644);
}

}  // namespace lumacord::frontend
