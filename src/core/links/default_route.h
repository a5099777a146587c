// The interface macOS routes through by default, read from the routing table.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tool_runner.h"
#include "util/clock.h"

namespace lumacord::core {

// The last "interface:" value of "route -n get default" (lines trimmed), or empty.
std::string parseDefaultRoute(std::string_view output);

class DefaultRoute {
 public:
  static constexpr auto kMaxAge = std::chrono::seconds(3);

  DefaultRoute(platform::ToolRunner& tools, Clock& clock, bool testMode)
      : tools_(tools), clock_(clock), testMode_(testMode) {}

  // defaultIface: empty in test mode; otherwise the cached value while younger than 3 s,
  // else a fresh read (a failed read is cached too). The lock is held while the tool runs,
  // so concurrent callers wait for the fresh answer.
  std::string get();
  // Makes the next get() read the routing table afresh.
  void invalidate();

 private:
  platform::ToolRunner& tools_;
  Clock& clock_;
  const bool testMode_;
  std::mutex mu_;       // defRouteMu: guards route_, at_, valid_
  std::string route_;   // guarded by mu_
  SteadyTime at_{};     // guarded by mu_
  bool valid_ = false;  // guarded by mu_; false: at_ is "the zero time"
};

}  // namespace lumacord::core
