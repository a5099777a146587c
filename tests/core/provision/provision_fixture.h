// Shared pieces of the provisioning tests: a clock that jumps over every wait, the Hetzner
// client pointed at the fake, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/provision/hetzner_client.h"
#include "core/state/event_writer.h"
#include "fakes/hetzner_fake.h"
#include "util/clock.h"

namespace lumacord::core::provision::testing {

using namespace std::chrono_literals;
using lumacord::testing::HetznerFake;
using lumacord::testing::HttpReply;
using lumacord::testing::HttpRequest;

// Virtual time for one flow at a time: every sleep returns at once, moving the clock to its
// end, and is recorded. Hours of waiting run in microseconds.
class JumpClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mu_);
    return kWallStart +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - SteadyTime());
  }
  bool sleepUntil(SteadyTime t, const Event* stop = nullptr) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(t - now_);
    if (t > now_) now_ = t;
    return stop == nullptr || !stop->fired();
  }

  // Moves time on by d, as work that takes time would.
  void pass(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  Duration elapsed() const { return now() - SteadyTime(); }

  // 2025-03-01 10:00:00 UTC.
  static constexpr std::chrono::system_clock::time_point kWallStart{
      std::chrono::seconds(1740823200)};

 private:
  mutable std::mutex mu_;
  SteadyTime now_{};
  std::vector<Duration> sleeps_;
};

inline HetznerClientOptions clientOptions(const HetznerFake& fake, Clock& clock,
                                          std::chrono::milliseconds attemptLimit = 5000ms) {
  HetznerClientOptions o;
  o.baseUrl = fake.baseUrl();
  o.caFile = fake.caFile();
  o.attemptLimit = attemptLimit;
  o.clock = &clock;
  return o;
}

// Collects the events an EventWriter emits, decoded.
class EventLog {
 public:
  EventLog()
      : writer_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          events_.push_back(nlohmann::json::parse(line));
        }) {}

  EventWriter& writer() { return writer_; }
  std::vector<nlohmann::json> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Events whose "ev" is name.
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : all()) {
      if (e.value("ev", "") == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> events_;
  EventWriter writer_;
};

}  // namespace lumacord::core::provision::testing
