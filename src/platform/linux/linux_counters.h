// Interface byte counters on Linux: the kernel's 64-bit counters in /proc/net/dev.
#pragma once

#include <string>
#include <string_view>

#include "platform/counters.h"

namespace lumacord::platform {

// The counters of /proc/net/dev: after two header lines, "name: rx-bytes ... (8 receive
// fields) tx-bytes ..." with at least 9 fields after the colon (the name and the first field
// may touch). Lines that do not fit are skipped. The kernel writes them from its 64-bit
// counters, so they do not wrap at 4 GiB (unlike getifaddrs' on Linux).
IfCounterMap parseProcNetDev(std::string_view text);

// Linux: /proc/net/dev of the caller's network namespace (path replaceable for tests).
class LinuxCounters final : public IfCounterSource {
 public:
  explicit LinuxCounters(std::string path = "/proc/net/dev") : path_(std::move(path)) {}
  IfCounterMap read() override;

 private:
  const std::string path_;
};

}  // namespace lumacord::platform
