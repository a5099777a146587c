// How a link's behaviour changes over time, as pure functions of the instants they are given
// (the emulator passes the steady clock, tests pass instants of their own): a rate that
// follows a repeating schedule, a link that flaps (up, then lost, on a cycle), and a one-way
// delay with jitter that keeps a byte stream in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "util/event.h"

namespace lumacord::linkemu {

// Rates in turn, each held for `every`, repeating from `start`; before `start` the first rate
// holds. One rate: constant. Rates are bytes per second, each above 0.
class RateSchedule {
 public:
  RateSchedule(std::vector<double> bytesPerSecond, std::chrono::nanoseconds every,
               SteadyTime start);

  double rateAt(SteadyTime t) const;
  // Bytes the rate carries from a to b (0 when b <= a).
  double earned(SteadyTime a, SteadyTime b) const;
  // The instant from `a` on at which `bytes` have been carried (a itself for bytes <= 0).
  SteadyTime whenEarned(SteadyTime a, double bytes) const;

 private:
  // The segment holding t: its rate and when it ends.
  struct Segment {
    double rate;
    SteadyTime end;
  };
  Segment segmentAt(SteadyTime t) const;

  const std::vector<double> rates_;
  const std::chrono::nanoseconds every_;
  const SteadyTime start_;
  const double cycleBytes_;  // bytes of one whole cycle of the schedule
};

// A link that is up for `up`, then lost for `down`, on a cycle from the emulator's start.
struct Flap {
  std::chrono::nanoseconds up{0}, down{0};

  bool active() const { return up.count() > 0 && down.count() > 0; }
  // Whether the link is up `t` after the start (REQUIRES: active()).
  bool upAt(std::chrono::nanoseconds t) const;
  // The next instant after `t` at which the link goes down or comes back.
  std::chrono::nanoseconds nextChange(std::chrono::nanoseconds t) const;
};

// The arrival of each piece of one direction of one connection: sent + delay, plus a uniform
// offset in [-jitter, +jitter] (never below no delay), and never before the piece ahead of it,
// since a byte stream cannot overtake itself. Not thread-safe: one per direction.
class JitteredDelay {
 public:
  JitteredDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds jitter,
                std::uint64_t seed);
  SteadyTime arrival(SteadyTime sent);

 private:
  const std::chrono::nanoseconds delay_, jitter_;
  std::mt19937_64 rng_;
  SteadyTime last_{};
};

}  // namespace lumacord::linkemu
