// Walking a tool's output line by line.
#pragma once

#include <string_view>

namespace lumacord {

// Calls f with each line of text, without its line feed; a final line without one counts,
// an empty text has no lines.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace lumacord
