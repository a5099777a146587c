// The keychain token store: the Hetzner API token, kept outside the settings file as one
// generic password item (account "lumacord", service "Lumacord · Hetzner").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/host.h"
#include "platform/token_store.h"
#include "platform/tool_runner.h"
#include "util/error.h"

namespace lumacord::platform {

inline constexpr std::string_view kKeychainAccount = "lumacord";
inline constexpr std::string_view kKeychainService = "Lumacord \u00b7 Hetzner";

// The tool that reaches the user's secret store.
enum class KeychainTool {
  kNone,        // no store on this system: every call fails
  kSecurity,    // macOS: /usr/bin/security with the login keychain
  kSecretTool,  // Linux: /usr/bin/secret-tool with the Secret Service
};

inline constexpr const char* kSecurityPath = "/usr/bin/security";
inline constexpr const char* kSecretToolPath = "/usr/bin/secret-tool";

// /usr/bin/security when it is executable, else /usr/bin/secret-tool when it is, else none.
// `executable` answers for a path (tests replace it).
KeychainTool detectKeychainTool(const std::function<bool(const char* path)>& executable = nullptr);

// The tool for a host's secret store: macOS's security tool, or on Linux secret-tool when it
// is executable (else none: nothing is stored anywhere else).
KeychainTool keychainToolFor(HostOs host,
                             const std::function<bool(const char* path)>& executable = nullptr);

// The token store behind a system tool. The token reaches the tool only on its standard
// input, never in its argument list, where other processes could read it. Each call runs one
// short-lived tool process and holds no lock.
class Keychain final : public TokenStore {
 public:
  // runner must outlive the keychain.
  Keychain(ToolRunner& runner, KeychainTool tool) : runner_(runner), tool_(tool) {}

  Status secretSet(std::string_view token) override;
  std::string secretGet() override;
  Status secretDel() override;

 private:
  Result<ToolResult> run(std::vector<std::string> args, std::string input = {});

  ToolRunner& runner_;
  const KeychainTool tool_;
};

}  // namespace lumacord::platform
