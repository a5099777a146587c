// Join codes: one line of text that carries a relay server's address, client key and
// certificate pin from one Mac (or the relay's self-hosting helper) to another.
// "LC1-" + unpadded base64url of {"c": pin, "h": host, "k": key, "p": port}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumacord {

struct JoinCode {
  std::string host;       // "h"
  std::int64_t port = 0;  // "p"; 0 when the code gives none
  std::string key;        // "k": 64 hexadecimal digits
  std::string pin;        // "c": 64 hexadecimal digits
};

// The code text, members written in the order c, h, k, p, compact.
std::string encodeJoinCode(const JoinCode& code);

// Decodes a code (white space around it and the "LC1-" prefix are optional). nullopt for
// anything but strict base64url of a JSON object whose "h" is a non-empty text and whose "k"
// and "c" are texts of exactly 64 bytes ("p", when present, a whole number). Other members
// are ignored. The characters of key and pin are not examined here.
std::optional<JoinCode> decodeJoinCode(std::string_view text);

}  // namespace lumacord
