// The interface the system routes through by default, read from its routing table: the
// duty (RouteReader, one implementation per system: macos/mac_route.h, linux/linux_route.h)
// and the cache every caller shares.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tool_runner.h"
#include "util/clock.h"

namespace lumacord::platform {

// Reads the default route's interface: one implementation per system.
class RouteReader {
 public:
  virtual ~RouteReader() = default;
  // The interface name, or empty when there is no default route or it cannot be read.
  virtual std::string defaultIface() = 0;
};

class DefaultRoute {
 public:
  static constexpr auto kMaxAge = std::chrono::seconds(3);

  // reader must outlive this object.
  DefaultRoute(RouteReader& reader, Clock& clock, bool testMode)
      : reader_(&reader), clock_(clock), testMode_(testMode) {}
  // Reads with the macOS tool through tools (which must outlive this object).
  DefaultRoute(ToolRunner& tools, Clock& clock, bool testMode);

  // defaultIface: empty in test mode; otherwise the cached value while younger than 3 s,
  // else a fresh read (a failed read is cached too). The lock is held while the reader
  // runs, so concurrent callers wait for the fresh answer.
  std::string get();
  // Makes the next get() read the routing table afresh.
  void invalidate();

 private:
  const std::unique_ptr<RouteReader> own_;  // the reader when this object made it
  RouteReader* const reader_;
  Clock& clock_;
  const bool testMode_;
  std::mutex mu_;       // defRouteMu: guards route_, at_, valid_
  std::string route_;   // guarded by mu_
  SteadyTime at_{};     // guarded by mu_
  bool valid_ = false;  // guarded by mu_; false: at_ is "the zero time"
};

}  // namespace lumacord::platform
