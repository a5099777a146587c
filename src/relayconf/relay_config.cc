/*
 * Turns the relay's settings into JSON text and back. Reading checks the three texts first, then
 * the listen address, then the tokens, and stops at the first problem, so a caller gets either a
 * fully checked RelayConfig or one error.
 */
#include "relayconf/relay_config.h"

#include <nlohmann/json.hpp>

#include "util/encoding.h"
#include "util/ip.h"
#include "util/json_out.h"

namespace lumacord::relay {

std::string encodeRelayConfig(const RelayConfig& cfg) {
  nlohmann::ordered_json j = {
      {"cert", cfg.certPem}, {"key", cfg.keyPem}, {"listen", cfg.listen}, {"tokens", cfg.tokens}};
  return json::indented(j).value_or("");  // only texts: always encodable
}

Result<RelayConfig> parseRelayConfig(std::string_view text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, reported below
  // as an ordinary error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("configuration is not a JSON object");
  RelayConfig cfg;
  for (auto [key, out] : {std::pair{"cert", &cfg.certPem}, std::pair{"key", &cfg.keyPem},
                          std::pair{"listen", &cfg.listen}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return fail(std::string("configuration: \"") + key + "\" must be a non-empty text");
    }
    *out = it->get<std::string>();
  }
  // ":443" listens on every address of both families; otherwise an IP address ("[v6]" in
  // brackets) and a port.
  std::string listen = cfg.listen.starts_with(":") ? "0.0.0.0" + cfg.listen : cfg.listen;
  auto hp = splitHostPort(listen);
  if (!hp || !IpAddr::parse(hp->host)) {
    return fail("configuration: \"listen\" must be \":port\", \"ip:port\" or \"[ipv6]:port\"");
  }
  auto tokens = j.find("tokens");
  if (tokens == j.end() || !tokens->is_array() || tokens->empty()) {
    return fail("configuration: \"tokens\" must be a non-empty list");
  }
  for (size_t i = 0; i < tokens->size(); ++i) {
    const auto& t = (*tokens)[i];
    // The type test comes first because get<std::string>() throws on a number or null.
    auto bytes = t.is_string() ? hexDecode(t.get<std::string>()) : std::nullopt;
    if (!bytes || bytes->size() != 32) {
      // The message gives the token's position, counted from 1, instead of its text.
      return fail("configuration: token " + std::to_string(i + 1) +
                  " is not 64 hexadecimal digits");
    }
    cfg.tokens.push_back(t.get<std::string>());
  }
  return cfg;
}

}  // namespace lumacord::relay
