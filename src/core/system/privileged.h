// Shell scripts that change system settings, run first as the user and, where macOS needs
// it, with administrator rights behind the system's password dialog.
#pragma once

#include <string>
#include <string_view>

#include "platform/tool_runner.h"
#include "util/error.h"

namespace lumacord::core {

// The prompt of the proxy switch's administrator dialog.
inline constexpr std::string_view kProxyPrompt =
    "Lumacord möchte die Netzwerk-Einstellungen anpassen, damit alle Leitungen zusammenarbeiten.";

// One single-quoted shell word: every ' inside becomes '\''.
std::string shellQuote(std::string_view text);

// An AppleScript string literal (with its double quotes): backslashes doubled, double quotes
// escaped, so that no text can end the string early.
std::string appleScriptString(std::string_view text);

// The osascript statement that runs script with administrator rights behind prompt.
std::string adminStatement(std::string_view script, std::string_view prompt);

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

// macOS: /bin/sh, then osascript's "with administrator privileges".
class Privileged final : public PrivilegedActions {
 public:
  explicit Privileged(platform::ToolRunner& tools) : tools_(tools) {}

  [[nodiscard]] Status runScript(const std::string& script) override;
  [[nodiscard]] Status runAdmin(const std::string& script, std::string_view prompt) override;

 private:
  platform::ToolRunner& tools_;
};

}  // namespace lumacord::core
