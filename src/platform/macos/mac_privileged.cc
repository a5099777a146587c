/*
 * Runs a script with /bin/sh first and hands it to osascript, which asks for an administrator's
 * password, when the plain run does not succeed. Text can pass two layers of quoting: single
 * quotes for a shell word, then AppleScript escapes around the whole script.
 */
#include "platform/macos/mac_privileged.h"

#include <algorithm>

#include "util/strings.h"

namespace lumacord::platform {
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string adminStatement(std::string_view script, std::string_view prompt) {
  // The prompt is escaped like the script: prompts carry link labels, which are not ours.
  return "do shell script " + appleScriptString(script) +
         " with administrator privileges with prompt " + appleScriptString(prompt);
}

Status MacPrivileged::runScript(const std::string& script) {
  auto r = tools_.run({"/bin/sh", {"-c", script}});
  if (r && r->exitStatus == 0) {
    std::string out = toLowerAscii(r->combined);
    // Exit status 0 alone is not trusted. The administrator run repeats the whole script, so its
    // commands must tolerate running twice.
    if (out.find("admin") == std::string::npos && out.find("error") == std::string::npos) {
      return {};
    }
  }
  return runAdmin(script, kProxyPrompt);
}

Status MacPrivileged::runAdmin(const std::string& script, std::string_view prompt) {
  auto r = tools_.run({"/usr/bin/osascript", {"-e", adminStatement(script, prompt)}});
  if (!r) return fail(r.error().text);
  if (r->exitStatus == 0) return {};
  if (r->combined.find("-128") != std::string::npos)
    return fail(ErrorKind::kCanceled, "Abgebrochen.");
  return fail(std::string(trimAsciiSpace(r->combined)));
}

}  // namespace lumacord::platform
