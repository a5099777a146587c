// Interface byte counters: what macOS lists in its interface statistics ("netstat -ibn"), and
// Linux's 64-bit counters in /proc/net/dev.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The counters of /proc/net/dev: after two header lines, "name: rx-bytes ... (8 receive
// fields) tx-bytes ..." with at least 9 fields after the colon (the name and the first field
// may touch). Lines that do not fit are skipped. The kernel writes them from its 64-bit
// counters, so they do not wrap at 4 GiB (unlike getifaddrs' on Linux).
IfCounterMap parseProcNetDev(std::string_view text);

// Where the counters of every interface come from: one implementation per system.
class IfCounterSource {
 public:
  virtual ~IfCounterSource() = default;
  // Every interface's counters now; an empty map when they cannot be read.
  virtual IfCounterMap read() = 0;
};

// macOS: one run of netstat -ibn per read.
class NetstatCounters final : public IfCounterSource {
 public:
  explicit NetstatCounters(platform::ToolRunner& tools) : tools_(tools) {}
  IfCounterMap read() override { return ifCounters(tools_, false).value_or(IfCounterMap{}); }

 private:
  platform::ToolRunner& tools_;
};

// Linux: /proc/net/dev of the caller's network namespace (path replaceable for tests).
class ProcNetDevCounters final : public IfCounterSource {
 public:
  explicit ProcNetDevCounters(std::string path = "/proc/net/dev") : path_(std::move(path)) {}
  IfCounterMap read() override;

 private:
  const std::string path_;
};

}  // namespace lumacord::core
