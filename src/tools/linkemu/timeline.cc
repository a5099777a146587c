/*
 * Computes when bytes are earned, links change and pieces arrive, from instants passed in and
 * without reading a clock. RateSchedule's queries walk the segments that segmentAt returns, and
 * Flap works on the remainder of time within its cycle. JitteredDelay alone changes with use, so
 * its calls must follow sending order.
 */
#include "tools/linkemu/timeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumacord::linkemu {
namespace {

std::chrono::nanoseconds secondsToNanos(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

// A single rate forces every_ to 0, which marks a constant rate and leaves cycleBytes_ at 0. The
// initializers depend on rates_ being built first.
RateSchedule::RateSchedule(std::vector<double> bytesPerSecond, std::chrono::nanoseconds every,
                           SteadyTime start)
    : rates_(std::move(bytesPerSecond)),
      every_(rates_.size() > 1 ? every : std::chrono::nanoseconds(0)),
      start_(start),
      cycleBytes_(std::accumulate(rates_.begin(), rates_.end(), 0.0) *
                  std::chrono::duration<double>(every_).count()) {}

RateSchedule::Segment RateSchedule::segmentAt(SteadyTime t) const {
  if (every_.count() <= 0 || t < start_) {
    return {rates_.front(), every_.count() <= 0 ? SteadyTime::max() : start_ + every_};
  }
  // With every_ at 2s and two rates, 5s after the start gives k = 2: the first rate again, ending
  // at 6s. An end always lies after t, so the loops advance.
  auto k = (t - start_) / every_;
  return {rates_[static_cast<size_t>(k % static_cast<long>(rates_.size()))],
          start_ + (k + 1) * every_};
}

double RateSchedule::rateAt(SteadyTime t) const { return segmentAt(t).rate; }

double RateSchedule::earned(SteadyTime a, SteadyTime b) const {
  double bytes = 0;
  while (a < b) {
    Segment s = segmentAt(a);
    SteadyTime until = std::min(s.end, b);
    bytes += s.rate * std::chrono::duration<double>(until - a).count();
    a = until;
  }
  return bytes;
}

SteadyTime RateSchedule::whenEarned(SteadyTime a, double bytes) const {
  if (bytes <= 0) return a;
  if (every_.count() > 0 && cycleBytes_ > 0 && a >= start_) {
    // Whole cycles at once: a long debt at a low rate must not walk segment by segment.
    auto cycles = static_cast<long>(bytes / cycleBytes_);
    // Leaves at least about one cycle to walk. Rates 30 and 5 with 2s each earn 70 per cycle; for
    // 250 bytes, two cycles (8s) are skipped and 110 bytes remain.
    if (cycles > 1) {
      a += (cycles - 1) * every_ * static_cast<long>(rates_.size());
      bytes -= static_cast<double>(cycles - 1) * cycleBytes_;
    }
  }
  for (;;) {
    Segment s = segmentAt(a);
    if (s.end == SteadyTime::max()) return a + secondsToNanos(bytes / s.rate);
    double inSegment = s.rate * std::chrono::duration<double>(s.end - a).count();
    if (bytes <= inSegment) return a + secondsToNanos(bytes / s.rate);
    bytes -= inSegment;
    a = s.end;
  }
}

bool Flap::upAt(std::chrono::nanoseconds t) const { return t % (up + down) < up; }

// The result is strictly after t, so feeding it back steps on. With 10s up and 3s down: 0s gives
// 10s, 10s gives 13s, 13s gives 23s.
std::chrono::nanoseconds Flap::nextChange(std::chrono::nanoseconds t) const {
  auto cycle = up + down;
  auto begin = t - t % cycle;
  if (t % cycle < up) return begin + up;
  return begin + cycle;
}

JitteredDelay::JitteredDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds jitter,
                             std::uint64_t seed)
    : delay_(delay), jitter_(jitter), rng_(seed) {}

SteadyTime JitteredDelay::arrival(SteadyTime sent) {
  auto d = delay_;
  if (jitter_.count() > 0) {
    std::uniform_int_distribution<std::int64_t> offset(-jitter_.count(), jitter_.count());
    d = std::max(std::chrono::nanoseconds(0), d + std::chrono::nanoseconds(offset(rng_)));
  }
  // A piece sent at 2ms with a 5ms delay waits until 15ms if the previous one arrives then.
  last_ = std::max(last_, sent + d);
  return last_;
}

}  // namespace lumacord::linkemu
