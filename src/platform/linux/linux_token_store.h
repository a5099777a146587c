// The token store on Linux: an item in the Secret Service (the desktop's keyring), through
// /usr/bin/secret-tool.
#pragma once

#include <string>
#include <string_view>

#include "platform/token_store.h"
#include "platform/tool_runner.h"
#include "util/error.h"

namespace lumacord::platform {

inline constexpr const char* kSecretToolPath = "/usr/bin/secret-tool";

// The token reaches the tool only on its standard input, never in its argument list, where
// other processes could read it. Each call runs one short-lived tool process and holds no
// lock. A locked or missing keyring fails storing and deleting with a German text that says
// so; the token is then kept nowhere else.
class LinuxTokenStore final : public TokenStore {
 public:
  // runner must outlive the store.
  explicit LinuxTokenStore(ToolRunner& runner) : runner_(runner) {}

  Status secretSet(std::string_view token) override;
  std::string secretGet() override;
  Status secretDel() override;

 private:
  ToolRunner& runner_;
};

}  // namespace lumacord::platform
