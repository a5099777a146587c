/*
 * Checks a client name by decoding its UTF-8 one code point at a time: nextCodePoint() yields a
 * value and its length, and validClientName() tests the value and then drops that many bytes.
 */
#include "mux/client_admin.h"

#include <cstdint>
#include <optional>

namespace lumacord::mux {
namespace {

// The code point at the front of s and its length in bytes; nullopt for anything but a
// shortest-form UTF-8 sequence of a Unicode scalar value.
std::optional<std::pair<char32_t, std::size_t>> nextCodePoint(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // s must not be empty; the caller's loop condition ensures it.
  std::uint8_t lead = b(0);
  std::size_t len;
  char32_t cp;
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  // Each following byte adds six bits: C3 A4 starts with 3 and gives (3 << 6) | 0x24 = 0xE4.
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3Fu);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // kSmallest is indexed by length. C0 80 decodes to 0, below the 0x80 that needs two bytes, and
  // is refused.
  if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool validClientName(std::string_view name) {
  std::size_t count = 0;
  char32_t last = 0;
  while (!name.empty()) {
    auto cp = nextCodePoint(name);
    if (!cp || isControl(cp->first)) return false;
    if (count == 0 && isBlank(cp->first)) return false;
    if (++count > kMaxClientNameChars) return false;
    last = cp->first;
    name.remove_prefix(cp->second);
  }
  // Blanks inside the name are allowed; which one is last is known only here.
  return count > 0 && !isBlank(last);
}

}  // namespace lumacord::mux
