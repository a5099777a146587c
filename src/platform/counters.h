// Interface byte counters: the duty of reading every interface's bytes received and sent.
// One implementation per system (macos/mac_counters.h, linux/linux_counters.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace lumacord::platform {

// Bytes received and sent by one interface since it came up.
struct IfBytes {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const IfBytes&) const = default;
};

// Interface name -> its byte counters.
using IfCounterMap = std::map<std::string, IfBytes>;

// Where the counters of every interface come from: one implementation per system.
class IfCounterSource {
 public:
  virtual ~IfCounterSource() = default;
  // Every interface's counters now; an empty map when they cannot be read.
  virtual IfCounterMap read() = 0;
};

}  // namespace lumacord::platform
