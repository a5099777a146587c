// Paces bytes to a rate, like the serialisation of a link: bytes pass in bursts of at most
// `burst` bytes, beyond that each byte waits its turn. Several connections of one link share
// one bucket, so together they get the link's rate. The rate may follow a schedule.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "tools/linkemu/timeline.h"
#include "util/event.h"

namespace lumacord::linkemu {

class TokenBucket {
 public:
  // bytesPerSecond <= 0: no limit. The bucket starts full.
  TokenBucket(double bytesPerSecond, std::uint64_t burstBytes, SteadyTime start);
  // Tokens flow at the schedule's rate of the moment.
  TokenBucket(RateSchedule rate, std::uint64_t burstBytes, SteadyTime start);

  // Takes n bytes' worth of tokens and returns the instant at which those bytes may pass:
  // `now` when the bucket held enough, later when it ran into debt. A reservation queues
  // behind every earlier one, so callers that wait until the returned instant together
  // never exceed the rate. n may exceed the burst. Thread-safe.
  SteadyTime reserve(std::uint64_t n, SteadyTime now);

  bool unlimited() const { return !rate_; }

 private:
  // Constant after construction.
  const std::optional<RateSchedule> rate_;  // none: no limit
  const double burst_;                      // bytes

  std::mutex mu_;  // guards the state below
  double tokens_;  // negative: debt that later reservations wait behind
  SteadyTime last_;
};

}  // namespace lumacord::linkemu
