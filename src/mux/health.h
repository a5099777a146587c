// Round-trip time and delivery rate of one tunnel, and the decisions made from them: the send
// window, the rank when little data is queued, the stall threshold and the drain phase.
// Everything here is a pure function of the numbers and of `now`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "util/event.h"

namespace lumacord::mux {

using Nanos = std::chrono::nanoseconds;

// Send window.
inline constexpr std::uint64_t kDrainWindowBytes = 16384;
inline constexpr std::uint64_t kInitialWindowBytes = 524288;  // before the first rate estimate
inline constexpr std::uint64_t kMinWindowBytes = 131072;
inline constexpr std::uint64_t kMaxWindowBytes = 16777216;
inline constexpr std::uint64_t kWindowHeadroomBytes = 65536;
inline constexpr Nanos kUnmeasuredMinRtt = std::chrono::milliseconds(50);
inline constexpr Nanos kMinRttFloor = std::chrono::milliseconds(15);
// Rank of a tunnel without a round-trip measurement when choosing the fastest.
inline constexpr Nanos kUnmeasuredRank = std::chrono::seconds(1);

// Samples.
inline constexpr Nanos kMaxRttSample{59'999'999'999};
inline constexpr std::chrono::seconds kMinRttWindow{25};
inline constexpr std::chrono::milliseconds kRateSampleSpacing{100};
inline constexpr std::chrono::seconds kRateWindow{3};

// Stall rule.
inline constexpr Nanos kUnmeasuredSrtt = std::chrono::milliseconds(200);
inline constexpr Nanos kStallSlack = std::chrono::milliseconds(300);
inline constexpr Nanos kMinStallThreshold = std::chrono::milliseconds(600);

// Drain phase.
inline constexpr Nanos kMinDrain = std::chrono::milliseconds(150);
inline constexpr Nanos kMaxDrain = std::chrono::milliseconds(600);

// One time-stamped measurement.
struct sample {
  SteadyTime at;
  double v = 0;
};

// Appends (now, v), then drops samples from the front while they are more than `window` old.
// The new sample itself always stays.
void pushSample(std::deque<sample>& list, SteadyTime now, Nanos window, double v);

// Estimates of one tunnel. Not synchronised; the owner's lock guards it.
struct Health {
  Nanos srtt{0};             // smoothed round trip; 0 until the first sample
  Nanos minRTT{0};           // smallest round trip of the last 25 s; 0 until the first sample
  std::deque<sample> rttS;   // round-trip samples of the last 25 s, in nanoseconds
  std::deque<sample> rateS;  // rate samples of the last 3 s, bytes per second
  double rate = 0;           // largest rate sample of the last 3 s; 0 until the first
  SteadyTime rsAt;           // when the last rate sample was taken (or the tunnel added)
  std::uint64_t rsA = 0;     // acknowledged bytes at rsAt

  // A pong whose ping left `age` ago. Ages below 1 ns or above kMaxRttSample give no sample.
  // Returns whether a sample was taken.
  bool rttSample(SteadyTime now, Nanos age);
  // The acknowledged total advanced to `acked`. Fewer than 100 ms since the last sample give
  // none (the next one then covers the longer span). Returns whether a sample was taken.
  bool rateSample(SteadyTime now, std::uint64_t acked);
};

// The send window in bytes: 16 KiB during a drain phase (now before drainUntil); 512 KiB
// before the first rate estimate; otherwise twice the bandwidth-delay product of rate and
// minRTT (50 ms when unmeasured, at least 15 ms) plus 64 KiB, within 128 KiB .. 16 MiB.
std::uint64_t sendWindow(SteadyTime now, SteadyTime drainUntil, double rate, Nanos minRTT);

// What counts as faster when little data is queued: the smaller rank. Unmeasured is 1 s.
Nanos fastestRank(Nanos minRTT);

// Time a pong may take before it counts as overdue: 3 srtt + 300 ms (srtt 200 ms when
// unmeasured), at least 600 ms.
Nanos pongDeadline(Nanos srtt);

// Time without progress after which a tunnel counts as stalled: pongDeadline(srtt) plus the
// time `inflight` bytes need at `rate` (if known).
Nanos stallThreshold(Nanos srtt, double rate, std::uint64_t inflight);

// Length of a drain phase: 1.2 times the largest srtt, within 150 .. 600 ms.
Nanos drainLength(Nanos largestSrtt);

}  // namespace lumacord::mux
