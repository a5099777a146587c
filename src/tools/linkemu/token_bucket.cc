#include "tools/linkemu/token_bucket.h"

#include <algorithm>
#include <chrono>

namespace lumacord::linkemu {

TokenBucket::TokenBucket(double bytesPerSecond, std::uint64_t burstBytes, SteadyTime start)
    : rate_(bytesPerSecond),
      burst_(static_cast<double>(burstBytes)),
      tokens_(static_cast<double>(burstBytes)),
      last_(start) {}

SteadyTime TokenBucket::reserve(std::uint64_t n, SteadyTime now) {
  if (unlimited()) return now;
  std::lock_guard lock(mu_);
  // A caller may have read the clock before another one took the lock with a later time.
  now = std::max(now, last_);
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return now;
  return now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(-tokens_ / rate_));
}

}  // namespace lumacord::linkemu
