// Interface byte counters on macOS: what it lists in its interface statistics ("netstat -ibn").
#pragma once

#include <optional>
#include <string_view>

#include "platform/counters.h"
#include "platform/tool_runner.h"

namespace lumacord::platform {

// The counters of "netstat -ibn" output: only the link-level row of each interface (at least
// 8 fields, the third beginning with "<Link#"); received bytes are the fifth field from the
// end and sent bytes the second from the end (so rows without an address fit too); the name
// loses one trailing "*" (a down interface); the first row per name counts. Rows whose byte
// fields are not unsigned decimal numbers are skipped; a line over 64 KiB ends the parse.
IfCounterMap parseNetstat(std::string_view output);

// One run of "/usr/sbin/netstat -ibn": nullopt in test mode (no counters at all), an empty
// map when the tool cannot run or fails.
std::optional<IfCounterMap> ifCounters(ToolRunner& tools, bool testMode);

// macOS: one run of netstat -ibn per read.
class MacCounters final : public IfCounterSource {
 public:
  explicit MacCounters(ToolRunner& tools) : tools_(tools) {}
  IfCounterMap read() override { return ifCounters(tools_, false).value_or(IfCounterMap{}); }

 private:
  ToolRunner& tools_;
};

}  // namespace lumacord::platform
