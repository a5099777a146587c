#include "mux/health.h"

#include <algorithm>
#include <vector>

namespace lumacord::mux {

void pushSample(std::deque<sample>& list, SteadyTime now, Nanos window, double v) {
  list.push_back(sample{now, v});
  while (list.size() > 1 && now - list.front().at > window) list.pop_front();
}

bool Health::rttSample(SteadyTime now, Nanos age) {
  if (age < Nanos(1) || age > kMaxRttSample) return false;
  // A ping that waited out a blackhole comes back with an age of seconds, and the pings sent
  // after it with a second less each. Taken whole, such pongs would lift srtt, and with it the
  // stall rule, for many seconds after the link is back: the next blackhole would then go
  // unnoticed for that long. So the pongs of a burst count as one sample, the last (the
  // newest ping's), and one sample moves srtt at most as far as a pong just at its deadline
  // would; a round trip that really grew is still followed, by at least an eighth plus 25 ms
  // per sample.
  const bool burst = rttAt != SteadyTime{} && now - rttAt < kRttBurst;
  if (!burst) srttBefore = srtt;
  rttAt = now;
  srtt = srttBefore.count() == 0
             ? age
             : (7 * srttBefore + std::min(age, pongDeadline(srttBefore))) / 8;
  pushSample(rttS, now, kMinRttWindow, static_cast<double>(age.count()));
  const sample* least = &rttS.front();
  for (const sample& s : rttS) {
    if (s.v <= least->v) least = &s;  // the newest of equal samples
  }
  const Nanos before = minRTT;
  minRTT = Nanos(static_cast<Nanos::rep>(least->v));
  // A sample near an unchanged minimum seen since its own still counts.
  minAt = minRTT == before ? std::max(minAt, least->at) : least->at;
  // A sample close to the minimum shows the path unloaded now: the minimum still holds.
  if (age <= minRTT + std::max(minRTT / 8, kNearMinRtt)) minAt = now;
  return true;
}

bool Health::rateSample(SteadyTime now, std::uint64_t acked, bool appLimited, Nanos spacing) {
  auto span = now - rsAt;
  if (span < spacing) return false;
  double seconds = std::chrono::duration<double>(span).count();
  double v = static_cast<double>(acked - rsA) / seconds;
  rsAt = now;
  rsA = acked;
  if (appLimited && v <= rate) return false;
  pushSample(rateS, now, kRateWindow, v);
  rate = 0;
  for (const sample& s : rateS) rate = std::max(rate, s.v);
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

namespace {

double rateOf(const PathView& p) { return p.rate > 0 ? p.rate : kAssumedRate; }
double oneWaySeconds(const PathView& p) {
  Nanos rtt = p.minRTT.count() > 0 ? p.minRTT : kUnmeasuredMinRtt;
  return std::chrono::duration<double>(rtt).count() / 2;
}
Nanos fromSeconds(double s) {
  if (s >= 1e9) return Nanos::max();  // beyond any decision; keeps the conversion in range
  return Nanos(static_cast<Nanos::rep>(s * 1e9));
}

}  // namespace

Nanos arrivalOf(const PathView& p, std::uint64_t bytes) {
  return fromSeconds(static_cast<double>(p.inflight + bytes) / rateOf(p) + oneWaySeconds(p));
}

Nanos deliveredBy(std::span<const PathView> paths, std::uint64_t queued) {
  if (paths.empty()) return Nanos::max();
  // Path u delivers new bytes from start_u = one way + inflight / rate on, at its rate. The
  // total delivered by T is the sum of rate_u * (T - start_u) over the paths started by T;
  // the answer is where it reaches `queued`, found by walking the starts in order.
  struct Start {
    double at, rate;
  };
  std::vector<Start> starts;
  starts.reserve(paths.size());
  for (const PathView& p : paths) {
    double r = rateOf(p);
    starts.push_back({oneWaySeconds(p) + static_cast<double>(p.inflight) / r, r});
  }
  std::sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.at < b.at; });
  double need = static_cast<double>(queued);
  double rate = 0;
  double t = starts.front().at;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // Between the start of path i and the next one, `rate` (paths 0..i) delivers.
    rate += starts[i].rate;
    t = starts[i].at;
    double next = i + 1 < starts.size() ? starts[i + 1].at : 1e18;
    if (need <= rate * (next - t)) return fromSeconds(t + need / rate);
    need -= rate * (next - t);
  }
  return fromSeconds(t + need / rate);
}

double deliveredBetween(std::span<const PathView> paths, Nanos from, Nanos until) {
  if (until <= from) return 0;
  double rate = 0;
  for (const PathView& p : paths) rate += rateOf(p);
  return rate * std::chrono::duration<double>(until - from).count();
}

Nanos pongDeadline(Nanos srtt) {
  Nanos s = srtt.count() <= 0 ? kUnmeasuredSrtt : srtt;
  return std::max(kStallSrtts * s + kStallSlack, kMinStallThreshold);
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
