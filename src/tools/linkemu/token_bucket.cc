/*
 * Turns byte counts into release instants: each reservation first credits what the schedule earned
 * since last_, capped at the burst, then pays for its bytes and converts a negative balance into a
 * wait.
 */
#include "tools/linkemu/token_bucket.h"

#include <algorithm>
#include <chrono>

namespace lumacord::linkemu {
namespace {

std::optional<RateSchedule> constantRate(double bytesPerSecond, SteadyTime start) {
  if (bytesPerSecond <= 0) return std::nullopt;
  return RateSchedule({bytesPerSecond}, std::chrono::nanoseconds(0), start);
}

}  // namespace

TokenBucket::TokenBucket(double bytesPerSecond, std::uint64_t burstBytes, SteadyTime start)
    : rate_(constantRate(bytesPerSecond, start)),
      burst_(static_cast<double>(burstBytes)),
      tokens_(static_cast<double>(burstBytes)),
      last_(start) {}

TokenBucket::TokenBucket(RateSchedule rate, std::uint64_t burstBytes, SteadyTime start)
    : rate_(std::move(rate)),
      burst_(static_cast<double>(burstBytes)),
      tokens_(static_cast<double>(burstBytes)),
      last_(start) {}

SteadyTime TokenBucket::reserve(std::uint64_t n, SteadyTime now) {
  if (unlimited()) return now;
  std::lock_guard lock(mu_);
  // A caller may have read the clock before another one took the lock with a later time.
  now = std::max(now, last_);
  tokens_ = std::min(burst_, tokens_ + rate_->earned(last_, now));
  last_ = now;
  // The debt stays in the balance, so later callers queue behind it. A full bucket with burst 1000
  // and n = 1500 drops to -500, and the caller waits until 500 more bytes are earned.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return now;
  return rate_->whenEarned(now, -tokens_);
}

}  // namespace lumacord::linkemu
