// The relay's configuration file: TLS identity, listen address and the accepted client keys.
// Written by the core's cloud-init document and by the relay's self-hosting helper; read by
// the relay at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumacord::relay {

struct RelayConfig {
  std::string certPem;              // "cert"
  std::string keyPem;               // "key" (a secret)
  std::string listen;               // "listen": ":443", "ip:port" or "[v6]:port"
  std::vector<std::string> tokens;  // "tokens": client keys, 64 hexadecimal digits each (secrets)
};

// Two-space indented JSON, keys cert, key, listen, tokens.
std::string encodeRelayConfig(const RelayConfig& cfg);

// Reads and checks a configuration. Errors name the problem, never a secret's value.
[[nodiscard]] Result<RelayConfig> parseRelayConfig(std::string_view text);

}  // namespace lumacord::relay
