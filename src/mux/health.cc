#include "mux/health.h"

#include <algorithm>

namespace lumacord::mux {

void pushSample(std::deque<sample>& list, SteadyTime now, Nanos window, double v) {
  list.push_back(sample{now, v});
  while (list.size() > 1 && now - list.front().at > window) list.pop_front();
}

bool Health::rttSample(SteadyTime now, Nanos age) {
  if (age < Nanos(1) || age > kMaxRttSample) return false;
  srtt = srtt.count() == 0 ? age : (7 * srtt + age) / 8;
  pushSample(rttS, now, kMinRttWindow, static_cast<double>(age.count()));
  double least = rttS.front().v;
  for (const sample& s : rttS) least = std::min(least, s.v);
  minRTT = Nanos(static_cast<Nanos::rep>(least));
  return true;
}

bool Health::rateSample(SteadyTime now, std::uint64_t acked) {
  auto span = now - rsAt;
  if (span < kRateSampleSpacing) return false;
  double seconds = std::chrono::duration<double>(span).count();
  pushSample(rateS, now, kRateWindow, static_cast<double>(acked - rsA) / seconds);
  rate = 0;
  for (const sample& s : rateS) rate = std::max(rate, s.v);
  rsAt = now;
  rsA = acked;
  return true;
}

std::uint64_t sendWindow(SteadyTime now, SteadyTime drainUntil, double rate, Nanos minRTT) {
  if (now < drainUntil) return kDrainWindowBytes;
  if (rate <= 0) return kInitialWindowBytes;
  Nanos m = minRTT.count() <= 0 ? kUnmeasuredMinRtt : std::max(minRTT, kMinRttFloor);
  // Whole nanoseconds first, seconds last: exact for the usual round numbers.
  double bdp2 = rate * static_cast<double>(m.count()) * 2 / 1e9;
  // Above the ceiling already; also keeps the conversion below in range.
  if (bdp2 >= static_cast<double>(kMaxWindowBytes)) return kMaxWindowBytes;
  std::uint64_t w = static_cast<std::uint64_t>(bdp2) + kWindowHeadroomBytes;
  return std::clamp(w, kMinWindowBytes, kMaxWindowBytes);
}

Nanos fastestRank(Nanos minRTT) { return minRTT.count() <= 0 ? kUnmeasuredRank : minRTT; }

Nanos pongDeadline(Nanos srtt) {
  Nanos s = srtt.count() <= 0 ? kUnmeasuredSrtt : srtt;
  return std::max(3 * s + kStallSlack, kMinStallThreshold);
}

Nanos stallThreshold(Nanos srtt, double rate, std::uint64_t inflight) {
  Nanos t = pongDeadline(srtt);
  if (rate > 0) {
    double drain = static_cast<double>(inflight) * 1e9 / rate;
    // A rate so small that the bytes would need centuries: the bound is as good as infinite.
    drain = std::min(drain, 1e18);
    t += Nanos(static_cast<Nanos::rep>(drain));
  }
  return t;
}

Nanos drainLength(Nanos largestSrtt) {
  return std::clamp(largestSrtt * 6 / 5, kMinDrain, kMaxDrain);
}

}  // namespace lumacord::mux
