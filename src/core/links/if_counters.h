// Interface byte counters as macOS lists them in its interface statistics ("netstat -ibn").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tool_runner.h"

namespace lumacord::core {

// Bytes received and sent by one interface since it came up.
struct IfBytes {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const IfBytes&) const = default;
};

// Interface name -> its byte counters.
using IfCounterMap = std::map<std::string, IfBytes>;

// The counters of "netstat -ibn" output: only the link-level row of each interface (at least
// 8 fields, the third beginning with "<Link#"); received bytes are the fifth field from the
// end and sent bytes the second from the end (so rows without an address fit too); the name
// loses one trailing "*" (a down interface); the first row per name counts. Rows whose byte
// fields are not unsigned decimal numbers are skipped; a line over 64 KiB ends the parse.
IfCounterMap parseNetstat(std::string_view output);

// One run of "/usr/sbin/netstat -ibn": nullopt in test mode (no counters at all), an empty
// map when the tool cannot run or fails.
std::optional<IfCounterMap> ifCounters(platform::ToolRunner& tools, bool testMode);

}  // namespace lumacord::core
