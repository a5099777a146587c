// Which macOS hardware port (Wi-Fi, Ethernet, iPhone USB, ...) stands behind each interface.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/link_scan.h"
#include "platform/tool_runner.h"
#include "util/clock.h"

namespace lumacord::platform {

// PortMap (link_scan.h): device name -> hardware port name.

// Parses the output of "networksetup -listallhardwareports". A line longer than 64 KiB ends
// the parse; what was read before it is kept.
PortMap parseHardwarePorts(std::string_view output);

// The process-wide hardware-port cache.
class HardwarePorts {
 public:
  static constexpr auto kMaxAge = std::chrono::seconds(20);

  HardwarePorts(ToolRunner& tools, Clock& clock) : tools_(tools), clock_(clock) {}

  // The cached map while it is younger than 20 s and not empty; otherwise runs the tool.
  // A failed run keeps the previous map (possibly empty). The lock is held while the tool
  // runs, so concurrent callers wait and then receive the fresh map.
  PortMap get();

 private:
  ToolRunner& tools_;
  Clock& clock_;
  std::mutex mu_;    // hwPortsMu: guards ports_ and at_, held across the tool run
  PortMap ports_;    // guarded by mu_
  SteadyTime at_{};  // guarded by mu_; when ports_ was last filled
};

}  // namespace lumacord::platform
