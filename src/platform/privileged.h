// The privileged actions' duty. One implementation per system (macos/mac_privileged.h; on a
// system without such a dialog, unavailable.h).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::platform {

// The privileged actions' duty: running a shell script as the user and, where the system
// needs it, with administrator rights behind its password dialog.
class PrivilegedActions {
 public:
  virtual ~PrivilegedActions() = default;
  // Runs script with /bin/sh as the user; when that fails or its output mentions "admin" or
  // "error", runs it again with administrator rights (the proxy prompt).
  [[nodiscard]] virtual Status runScript(const std::string& script) = 0;
  // Runs script with administrator rights behind prompt. Errors: "Abgebrochen." when the
  // user cancelled the dialog, else a German text or the tool's trimmed output.
  [[nodiscard]] virtual Status runAdmin(const std::string& script, std::string_view prompt) = 0;
};

}  // namespace lumacord::platform
