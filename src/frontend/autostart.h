// "Mit der Anmeldung starten": the user's XDG autostart entry for lumacord. The session
// starts every *.desktop file in CONFIG/autostart at login; the entry starts the installed
// program by its absolute path, without opening the browser.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::frontend {

// Where the entry lives: CONFIG/autostart/lumacord.desktop, CONFIG being $XDG_CONFIG_HOME
// when that is an absolute path (a relative one is ignored, as the XDG rules say) and
// HOME/.config otherwise. An error when neither gives an absolute path.
Result<std::string> autostartFile(std::string_view xdgConfigHome, std::string_view home);

// The program the entry starts, from the link to the running binary: an upgrade that replaced
// the binary while it runs leaves " (deleted)" behind the path, and the new binary is where
// the old one was. An error for anything but an absolute path.
Result<std::string> installedProgram(std::string_view ownPath);

// One argument of a desktop entry's Exec key as the file holds it: quoted when it carries a
// reserved character, "%" doubled, backslashes escaped for the key's string value. An error
// for a control character, which no entry can carry.
Result<std::string> desktopExecArg(std::string_view arg);

// The entry's whole text for `program` (an absolute path).
Result<std::string> autostartEntry(std::string_view program);

class Autostart {
 public:
  Autostart(std::string file, std::string program)
      : file_(std::move(file)), program_(std::move(program)) {}

  // The entry of this user for the running program; an error where the session has no XDG
  // autostart (macOS) or the paths are unknown.
  static Result<Autostart> forThisProgram();

  const std::string& file() const { return file_; }
  const std::string& program() const { return program_; }

  // Whether the entry exists (whoever wrote it: the session starts it all the same).
  bool enabled() const;
  // Writes the entry (a temporary file renamed over it, so the session never reads half of
  // one; missing folders are made with mode 0700) or removes it. Removing a missing entry
  // succeeds. Not safe to call concurrently for the same file.
  Status set(bool on) const;

 private:
  std::string file_;
  std::string program_;
};

}  // namespace lumacord::frontend
