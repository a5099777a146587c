// The secret store's duty: where the Hetzner API token lives, outside the settings file, as
// one item (account "lumacord", service "Lumacord · Hetzner"). macOS keeps it in the login
// keychain (macos/mac_token_store.h), Linux in the Secret Service (linux/linux_token_store.h).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::platform {

// The item's names in either store.
inline constexpr std::string_view kTokenAccount = "lumacord";
inline constexpr std::string_view kTokenService = "Lumacord \u00b7 Hetzner";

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
