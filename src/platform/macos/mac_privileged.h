// Shell scripts that change system settings on macOS, run first as the user and, where it
// needs it, with administrator rights behind the system's password dialog.
#pragma once

#include <string>
#include <string_view>

#include "platform/privileged.h"
#include "platform/tool_runner.h"
#include "util/error.h"

namespace lumacord::platform {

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

// macOS: /bin/sh, then osascript's "with administrator privileges".
class MacPrivileged final : public PrivilegedActions {
 public:
  explicit MacPrivileged(ToolRunner& tools) : tools_(tools) {}

  [[nodiscard]] Status runScript(const std::string& script) override;
  [[nodiscard]] Status runAdmin(const std::string& script, std::string_view prompt) override;

 private:
  ToolRunner& tools_;
};

}  // namespace lumacord::platform
