// The token store on macOS: a generic password item in the login keychain, through
// /usr/bin/security.
#pragma once

#include <string>
#include <string_view>

#include "platform/token_store.h"
#include "platform/tool_runner.h"
#include "util/error.h"

namespace lumacord::platform {

inline constexpr const char* kSecurityPath = "/usr/bin/security";

// The token reaches the tool only on its standard input, never in its argument list, where
// other processes could read it. Each call runs one short-lived tool process and holds no
// lock. The tool's answer to storing or deleting is not examined (see TokenStore).
class MacTokenStore final : public TokenStore {
 public:
  // runner must outlive the store.
  explicit MacTokenStore(ToolRunner& runner) : runner_(runner) {}

  Status secretSet(std::string_view token) override;
  std::string secretGet() override;
  Status secretDel() override;

 private:
  ToolRunner& runner_;
};

}  // namespace lumacord::platform
