// The measuring half of a speed-test phase: byte counts sampled at fixed steps become the
// progress figure and, after a warm-up, the rates since a mark. Shared by the direct and the
// bonded test, which differ only in where their counts come from.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace lumacord::core {

class EventWriter;

// Byte counts per key (an entry's or a link's name), counted from the phase start; a key's
// count never shrinks between two samples.
using ByteCounts = std::map<std::string, std::uint64_t>;
// Rates in Mbit/s (10^6 bits per second) per key.
using RateMap = std::map<std::string, double>;

// The timing of a phase. Tests shorten it; the program uses the defaults.
struct PhaseTiming {
  Clock::Duration step = std::chrono::milliseconds(250);  // between two samples
  Clock::Duration warmUp = std::chrono::seconds(2);       // bytes before the mark do not count
  // The rates since the mark replace the average since the start once the mark is older.
  Clock::Duration markMinAge = std::chrono::milliseconds(250);
  // "pct" = time since the start ÷ this, at most 1. The direct test's phase also ends here.
  Clock::Duration full = std::chrono::seconds(10);
};

// Mbit/s of `bytes` carried in `seconds`; 0 when no time has passed.
double mbitPerSecond(std::uint64_t bytes, double seconds);

// Seconds of a clock duration, with fraction.
double secondsOf(Clock::Duration d);

// Emits {"ev":"speed","phase":phase,"mbps":mbps,"pct":pct}.
void emitProgress(EventWriter& out, std::string_view phase, double mbps, double pct);

// Not thread-safe: one measuring loop owns it.
class PhaseMeter {
 public:
  explicit PhaseMeter(const PhaseTiming& timing) : timing_(timing) {}

  // One sample taken `elapsed` after the start. Sets the mark at the first sample after the
  // warm-up; once the mark is older than markMinAge, the rates of every key in `counts`
  // (a key missing at the mark counts from 0) replace rates() and their sum becomes
  // measuredTotal(). Returns the total to report: that sum, or before it the average of all
  // counts since the start.
  double sample(Clock::Duration elapsed, const ByteCounts& counts);

  // The progress fraction of a sample taken `elapsed` after the start.
  double pct(Clock::Duration elapsed) const;

  // Rates over the whole time since the start (no warm-up), for a phase that ended before
  // any rate since the mark was measured. Replaces rates() and measuredTotal().
  void wholePhase(Clock::Duration elapsed, const ByteCounts& counts);

  // The last computed rates and their sum; empty and 0 before the first computation.
  const RateMap& rates() const { return rates_; }
  double measuredTotal() const { return measuredTotal_; }

 private:
  const PhaseTiming timing_;
  bool marked_ = false;
  Clock::Duration markAt_{};
  ByteCounts markCounts_;
  RateMap rates_;
  double measuredTotal_ = 0;
};

}  // namespace lumacord::core
