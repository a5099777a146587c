/*
 * Turns running byte counts into Mbit/s and reports them as progress events. A meter first
 * averages from the start, then freezes the counts as a mark once the warm-up is over, and from
 * then on measures only what came after it. Callers must pass cumulative counts and an elapsed
 * time that does not go back.
 */
#include "core/speed/phase_meter.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "core/state/event_writer.h"

namespace lumacord::core {

double secondsOf(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// 1,250,000 bytes in 0.1 s are 10,000,000 bits, so 100 Mbit/s. The guard avoids a division by
// zero.
double mbitPerSecond(std::uint64_t bytes, double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<double>(bytes) * 8 / seconds / 1e6;
}

void emitProgress(EventWriter& out, std::string_view phase, double mbps, double pct) {
  out.emit(
      nlohmann::json{{"ev", control::ev::kSpeed}, {"phase", phase}, {"mbps", mbps}, {"pct", pct}});
}

double PhaseMeter::sample(Clock::Duration elapsed, const ByteCounts& counts) {
  // The sample that sets the mark has age 0, so it still returns the average since the start.
  if (!marked_ && elapsed > timing_.warmUp) {
    marked_ = true;
    markAt_ = elapsed;
    markCounts_ = counts;
  }
  if (marked_ && elapsed - markAt_ > timing_.markMinAge) {
    const double since = secondsOf(elapsed - markAt_);
    // Rebuilt on each sample, so the last sample decides the final rates and a key no longer in
    // `counts` drops out.
    rates_.clear();
    measuredTotal_ = 0;
    for (const auto& [key, n] : counts) {
      auto at = markCounts_.find(key);
      std::uint64_t base = at == markCounts_.end() ? 0 : at->second;
      // Counts never shrink; the guard keeps a broken source from wrapping around.
      double r = mbitPerSecond(n > base ? n - base : 0, since);
      rates_[key] = r;
      measuredTotal_ += r;
    }
    return measuredTotal_;
  }
  // Before the mark is old enough this value is only returned; rates_ and measuredTotal_ stay
  // untouched.
  std::uint64_t sum = 0;
  for (const auto& [key, n] : counts) sum += n;
  return mbitPerSecond(sum, secondsOf(elapsed));
}

double PhaseMeter::pct(Clock::Duration elapsed) const {
  // A fraction, not a percentage. A late sample at 10.6 s of a 10.5 s phase is capped at 1.
  return std::min(secondsOf(elapsed) / secondsOf(timing_.full), 1.0);
}

// No base is subtracted, so `counts` must hold growth since the phase began.
void PhaseMeter::wholePhase(Clock::Duration elapsed, const ByteCounts& counts) {
  rates_.clear();
  measuredTotal_ = 0;
  for (const auto& [key, n] : counts) {
    double r = mbitPerSecond(n, secondsOf(elapsed));
    rates_[key] = r;
    measuredTotal_ += r;
  }
}

}  // namespace lumacord::core
