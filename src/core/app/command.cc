#include "core/app/command.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace lumacord::core {
namespace {

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence of exactly `n` bytes at s (n = 1..3, enough for every space
// rune); returns 0xFFFFFFFF when the bytes are not such a sequence.
char32_t decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  switch (s.size()) {
    case 1:
      return b(0) < 0x80 ? b(0) : 0xFFFFFFFF;
    case 2:
      if ((b(0) & 0xE0) != 0xC0 || !cont(1)) return 0xFFFFFFFF;
      return (char32_t{b(0) & 0x1Fu} << 6) | (b(1) & 0x3Fu);
    case 3:
      if ((b(0) & 0xF0) != 0xE0 || !cont(1) || !cont(2)) return 0xFFFFFFFF;
      return (char32_t{b(0) & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3Fu);
    default:
      return 0xFFFFFFFF;
  }
}

// Length of a leading space rune of s, or 0.
size_t leadingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (isSpaceRune(decodeRune(s.substr(0, n)))) return n;
  }
  return 0;
}

// Length of a trailing space rune of s, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (isSpaceRune(decodeRune(s.substr(s.size() - n)))) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::optional<Command> decodeCommand(std::string_view line) {
  Command cmd = Command::parse(line, nullptr, /*allow_exceptions=*/false);
  if (cmd.is_null()) return Command::object();
  if (cmd.is_discarded() || !cmd.is_object()) return std::nullopt;
  return cmd;
}

std::string textArg(const Command& cmd, std::string_view key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_string()) return {};
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

bool flagArg(const Command& cmd, std::string_view key) {
  auto it = cmd.find(key);
  return it != cmd.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace lumacord::core
