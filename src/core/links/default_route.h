// The interface the system routes through by default, read from its routing table.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tool_runner.h"
#include "util/clock.h"

namespace lumacord::core {

// The last "interface:" value of "route -n get default" (lines trimmed), or empty.
std::string parseDefaultRoute(std::string_view output);

// Reads the default route's interface: one implementation per system.
class RouteReader {
 public:
  virtual ~RouteReader() = default;
  // The interface name, or empty when there is no default route or it cannot be read.
  virtual std::string defaultIface() = 0;
};

// macOS: one run of "/sbin/route -n get default".
class MacRouteReader final : public RouteReader {
 public:
  explicit MacRouteReader(platform::ToolRunner& tools) : tools_(tools) {}
  std::string defaultIface() override;

 private:
  platform::ToolRunner& tools_;
};

// Linux: a route lookup through netlink, as "ip route get" makes it (policy rules, lowest
// metric), with routes marked linkdown passed over.
class LinuxRouteReader final : public RouteReader {
 public:
  std::string defaultIface() override;
};

class DefaultRoute {
 public:
  static constexpr auto kMaxAge = std::chrono::seconds(3);

  // reader must outlive this object.
  DefaultRoute(RouteReader& reader, Clock& clock, bool testMode)
      : reader_(&reader), clock_(clock), testMode_(testMode) {}
  // Reads with the macOS tool through tools (which must outlive this object).
  DefaultRoute(platform::ToolRunner& tools, Clock& clock, bool testMode)
      : own_(std::make_unique<MacRouteReader>(tools)),
        reader_(own_.get()),
        clock_(clock),
        testMode_(testMode) {}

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

}  // namespace lumacord::core
