// The secret store's duty: where the Hetzner API token lives, outside the settings file.
// One implementation (keychain.h) that reaches macOS's security tool or the Secret Service.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::platform {

// Where the token lives. Callers treat every failure as "nothing stored". The Status results
// report that no store could be reached (no tool, tool not startable) and, for the Secret
// Service, that the keyring is locked or missing; an absent item is no failure to any caller.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Stores token (already trimmed), replacing an earlier one. On failure the item stays as it
  // was (or absent).
  virtual Status secretSet(std::string_view token) = 0;
  // The stored token, or "" when none is stored or it cannot be read.
  virtual std::string secretGet() = 0;
  // Removes the item.
  virtual Status secretDel() = 0;
};

}  // namespace lumacord::platform
