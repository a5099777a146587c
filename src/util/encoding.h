// Byte encodings: unpadded base64url (RFC 4648, URL-safe alphabet) and hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumacord {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> asBytes(std::string_view s);
std::string_view asText(std::span<const std::uint8_t> b);

// Base64url without trailing "=".
std::string base64urlEncode(std::span<const std::uint8_t> data);
// Strict decoding: nullopt for any "=", any character outside A-Z a-z 0-9 - _ (white space
// included) and impossible lengths (length % 4 == 1).
std::optional<Bytes> base64urlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const std::uint8_t> data);
// Accepts upper- and lower-case digits; nullopt for an odd length or any other character.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace lumacord
