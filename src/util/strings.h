// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace lumacord {

// s without leading and trailing ASCII white space (blank, tab, line feed, vertical tab,
// form feed, carriage return).
inline std::string_view trimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// s with the ASCII letters A-Z in lower case; every other byte unchanged (no locale).
inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace lumacord
