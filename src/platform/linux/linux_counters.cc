/*
 * Reads the whole counter file into memory and parses it line by line into a map from interface
 * name to received and sent bytes. A file that cannot be opened gives an empty map, not an error.
 */
#include "platform/linux/linux_counters.h"

#include <fstream>
#include <sstream>

#include "platform/text_fields.h"

namespace lumacord::platform {

IfCounterMap parseProcNetDev(std::string_view text) {
  constexpr size_t kTxField =
      8;  // receive: bytes packets errs drop fifo frame compressed multicast
  IfCounterMap out;
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    // An overlong line ends the parse; the lines before it still count.
    if (line.size() > kMaxTableLine) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = splitFields(line.substr(0, colon));
    auto f = splitFields(line.substr(colon + 1));
    if (name.size() != 1 || f.size() <= kTxField) continue;  // the headers have "|", not ":"
    auto rx = parseCount(f[0]);
    // For "eth0:100 1 0 0 0 0 0 0 200", f[0] is 100 and f[8] is 200.
    auto tx = parseCount(f[kTxField]);
    if (!rx || !tx) continue;
    out.try_emplace(std::string(name[0]), IfBytes{*rx, *tx});
  }
  return out;
}

IfCounterMap LinuxCounters::read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parseProcNetDev(text.str());
}

}  // namespace lumacord::platform
