// Commands of the control channel: one JSON object per input line, named by "cmd".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumacord::core {

// A decoded command: always a JSON object.
using Command = nlohmann::json;

// Decodes one input line. Exactly one JSON object (white space around it allowed) gives that
// object; the line "null" gives an empty command; anything else (an empty line, an array, a
// number, trailing garbage, invalid UTF-8) gives nullopt.
std::optional<Command> decodeCommand(std::string_view line);

// The member's value when it is a JSON string, else empty; white space trimmed either way.
std::string textArg(const Command& cmd, std::string_view key);
// The member's value when it is a JSON boolean, else false.
bool flagArg(const Command& cmd, std::string_view key);

// s without leading and trailing Unicode white space (ASCII space and controls \t \n \v \f
// \r, U+0085, U+00A0 and the space separators U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

}  // namespace lumacord::core
