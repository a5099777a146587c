// Shared pieces of the speed-test tests: an event writer whose lines the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/state/event_writer.h"
#include "core/state/result_store.h"

namespace lumacord::core {
// Readable in failure messages.
inline void PrintTo(const DataUse& u, std::ostream* os) {
  *os << "{down " << u.down << ", up " << u.up << "}";
}
}  // namespace lumacord::core

namespace lumacord::core::testing {

class CapturedEvents {
 public:
  CapturedEvents()
      : writer_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}

  EventWriter& writer() { return writer_; }

  std::vector<nlohmann::json> all() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The progress events of one phase, in order.
  std::vector<nlohmann::json> phase(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& ev : all()) {
      if (ev.value("phase", "") == name) out.push_back(ev);
    }
    return out;
  }

  // The progress events of one phase, checked: at least `atLeast` of them, and "pct" grows
  // with every event (once at 1 it stays there), never above 1.
  std::vector<nlohmann::json> progress(const std::string& name, size_t atLeast) const {
    SCOPED_TRACE(name);
    auto series = phase(name);
    EXPECT_GE(series.size(), atLeast);
    double last = 0;
    for (const auto& ev : series) {
      double pct = ev["pct"].get<double>();
      EXPECT_TRUE(pct > last || pct == 1) << pct << " after " << last;
      EXPECT_LE(pct, 1);
      last = pct;
    }
    return series;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  EventWriter writer_;              // last: its sink uses the members above
};

}  // namespace lumacord::core::testing
