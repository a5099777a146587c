// Round-trip time and delivery rate of one tunnel, and the decisions made from them: the send
// window, the scheduling of frames, the stall threshold and the drain phase.
// Everything here is a pure function of the numbers and of `now`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>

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

// Samples.
inline constexpr Nanos kMaxRttSample{59'999'999'999};
// Pongs that come in less than this apart give srtt one sample, the newest ping's: after a
// blackhole the pings that waited behind it are answered together, and only the newest says
// what the path's round trip is now. Pings leave a second apart.
inline constexpr Nanos kRttBurst = std::chrono::milliseconds(100);
inline constexpr std::chrono::seconds kMinRttWindow{25};
inline constexpr std::chrono::milliseconds kRateSampleSpacing{100};
// A link's rate, which decides where frames go, is taken over longer spans: acknowledgements
// come in clumps, and a 100 ms span that catches one says the link is twice as fast as it is.
inline constexpr std::chrono::seconds kLinkRateSampleSpacing{1};
inline constexpr std::chrono::seconds kRateWindow{3};

// Stall rule. The smoothed round trip of a loaded tunnel already holds its link's queue, and
// the bytes in flight are counted on top, so twice it plus a slack is room enough: a
// blackholed link must lose its data to the others well within a second.
inline constexpr Nanos kUnmeasuredSrtt = std::chrono::milliseconds(200);
inline constexpr int kStallSrtts = 2;
inline constexpr Nanos kStallSlack = std::chrono::milliseconds(200);
inline constexpr Nanos kMinStallThreshold = std::chrono::milliseconds(400);

// Drain phase. Only a tunnel whose minimum round trip was measured this long ago or longer
// asks for one: every drain stops the data of all tunnels for up to kMaxDrain, and the
// minimum of the last kMinRttWindow is still there.
inline constexpr std::chrono::seconds kMinRttRefresh{18};
// A round trip within an eighth of the minimum, or this, of it counts as seeing it again.
inline constexpr Nanos kNearMinRtt = std::chrono::milliseconds(1);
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
  SteadyTime minAt{};        // when minRTT was last seen: its sample, or one close to it
  Nanos srttBefore{0};       // srtt before the samples of the latest burst of pongs
  SteadyTime rttAt{};        // when the latest round-trip sample came in
  std::deque<sample> rttS;   // round-trip samples of the last 25 s, in nanoseconds
  std::deque<sample> rateS;  // rate samples of the last 3 s, bytes per second
  double rate = 0;           // largest rate sample of the last 3 s; 0 until the first
  SteadyTime rsAt;           // when the last rate sample was taken (or the tunnel added)
  std::uint64_t rsA = 0;     // acknowledged bytes at rsAt

  // A pong whose ping left `age` ago. Ages below 1 ns or above kMaxRttSample give no sample.
  // srtt takes the age clipped to pongDeadline(srtt), and of a burst (kRttBurst) only the
  // latest; minRTT takes every age whole.
  // Returns whether a sample was taken.
  bool rttSample(SteadyTime now, Nanos age);
  // The acknowledged total advanced to `acked`. Fewer than 100 ms since the last sample give
  // none (the next one then covers the longer span). appLimited: the sender had room in its
  // window but nothing to send at some time since the last sample, so the span says less
  // than the path can carry; such a sample counts only when it raises the estimate (else a
  // tunnel that is given little would never be given more). Returns whether a sample was
  // taken.
  bool rateSample(SteadyTime now, std::uint64_t acked, bool appLimited = false,
                  Nanos spacing = kRateSampleSpacing);
  // The next rate sample spans from now, with `acked` acknowledged so far.
  void startSpan(SteadyTime now, std::uint64_t acked) {
    rsAt = now;
    rsA = acked;
  }
};

// The send window in bytes: 16 KiB during a drain phase (now before drainUntil); 512 KiB
// before the first rate estimate; otherwise twice the bandwidth-delay product of rate and
// minRTT (50 ms when unmeasured, at least 15 ms) plus 64 KiB, within 128 KiB .. 16 MiB.
// The session passes its link's least minimum round trip (Scene::window).
std::uint64_t sendWindow(SteadyTime now, SteadyTime drainUntil, double rate, Nanos minRTT);

// Scheduling. A sequenced frame goes to the tunnel that delivers it earliest, and to a
// slower one only when the others could not deliver everything queued before it: a tunnel
// that would bring its frame in after the rest of the transfer has arrived over faster ones
// only makes the transfer end later (a short transfer then never waits for a slow link,
// while a long one uses every link).
//
// One tunnel as the scheduler sees it. An unmeasured rate counts as kAssumedRate, an
// unmeasured round trip as kUnmeasuredMinRtt: a new tunnel is tried, and measured by it.
inline constexpr double kAssumedRate = 2.5e6;  // bytes per second (20 Mbit/s)
struct PathView {
  double rate = 0;             // bytes per second; 0 unmeasured
  Nanos minRTT{0};             // 0 unmeasured
  std::uint64_t inflight = 0;  // bytes sent and not acknowledged
};
// When `bytes` more, sent now behind what is in flight, have reached the peer over p: the
// time to send everything at p's rate plus half the round trip.
Nanos arrivalOf(const PathView& p, std::uint64_t bytes);
// When the paths together have delivered `queued` more bytes, each sending at its rate once
// what it has in flight is out (and its data arriving half a round trip later). Empty:
// never (Nanos::max()).
Nanos deliveredBy(std::span<const PathView> paths, std::uint64_t queued);

// Bytes the paths deliver from `from` to `until` at their rates (0 when until <= from).
double deliveredBetween(std::span<const PathView> paths, Nanos from, Nanos until);

// Time a pong may take before it counts as overdue: 2 srtt + 200 ms (srtt 200 ms when
// unmeasured), at least 400 ms.
Nanos pongDeadline(Nanos srtt);

// Time without progress after which a tunnel counts as stalled: pongDeadline(srtt) plus the
// time `inflight` bytes need at `rate` (if known).
Nanos stallThreshold(Nanos srtt, double rate, std::uint64_t inflight);

// Length of a drain phase: 1.2 times the largest srtt, within 150 .. 600 ms.
Nanos drainLength(Nanos largestSrtt);

}  // namespace lumacord::mux
