/*
 * Reads per-interface byte totals from netstat's table, taking one link-level row for each name.
 */
#include "platform/macos/mac_counters.h"

#include "platform/text_fields.h"

namespace lumacord::platform {

IfCounterMap parseNetstat(std::string_view output) {
  constexpr size_t kMinFields = 8;
  IfCounterMap out;
  while (!output.empty()) {
    std::string_view line = takeLine(output);
    if (line.size() > kMaxTableLine) break;
    auto f = splitFields(line);
    if (f.size() < kMinFields || !f[2].starts_with("<Link#")) continue;
    // Counting from the end absorbs a missing address: with 11 fields the indices are 6 and 9,
    // with 10 they are 5 and 8. The minimum of 8 fields keeps both subtractions from wrapping.
    auto rx = parseCount(f[f.size() - 5]);
    auto tx = parseCount(f[f.size() - 2]);
    if (!rx || !tx) continue;
    std::string_view name = f[0];
    if (name.ends_with('*')) name.remove_suffix(1);
    out.try_emplace(std::string(name), IfBytes{*rx, *tx});
  }
  return out;
}

std::optional<IfCounterMap> ifCounters(ToolRunner& tools, bool testMode) {
  if (testMode) return std::nullopt;
  auto r = tools.run({"/usr/sbin/netstat", {"-ibn"}});
  if (!r || r->exitStatus != 0) return IfCounterMap{};
  return parseNetstat(r->out);
}

}  // namespace lumacord::platform
