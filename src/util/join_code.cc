/*
 * Packs a join code as JSON inside base64url and reverses those steps to read one, where a failure
 * at any stage gives nullopt.
 */
#include "util/join_code.h"

#include <nlohmann/json.hpp>

#include "util/encoding.h"
#include "util/json_out.h"
#include "util/strings.h"

namespace lumacord {

std::string encodeJoinCode(const JoinCode& code) {
  nlohmann::ordered_json j = {{"c", code.pin}, {"h", code.host}, {"k", code.key}, {"p", code.port}};
  auto text = json::compactInOrder(j).value_or("{}");  // only texts and an integer
  return "LC1-" + base64urlEncode(asBytes(text));
}

std::optional<JoinCode> decodeJoinCode(std::string_view text) {
  text = trimAsciiSpace(text);
  if (text.starts_with("LC1-")) text.remove_prefix(4);
  auto bytes = base64urlDecode(text);
  if (!bytes) return std::nullopt;
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  JoinCode code;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;  // absent: empty, judged below
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("h", code.host) || !str("k", code.key) || !str("c", code.pin)) return std::nullopt;
  // A missing or null port keeps the default 0; 80.0 is refused because it parses as a float.
  if (auto it = j.find("p"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    code.port = it->get<std::int64_t>();
  }
  // This also catches members that were absent, since they are still empty here.
  if (code.host.empty() || code.key.size() != 64 || code.pin.size() != 64) return std::nullopt;
  return code;
}

}  // namespace lumacord
