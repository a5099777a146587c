// Links that misbehave as Wi-Fi and tethered phones do: one bulk download through the core's
// proxy, bonded over three emulated links of which one changes its rate on a schedule
// (30 and 5 Mbit/s in turn, 2 s each), flaps (10 s up, 3 s lost) or has jitter on its delay,
// beside two steady links, and the same download over the best link alone in the same run.
// Reports goodput against the time-averaged sum of the link rates over the transfer (each
// link's rate of each moment, nothing while it is down), against the best link alone, the
// longest gap in delivered bytes and whether the result is byte-exact, and writes per-link
// delivered bytes over time for plots.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path; the series go next to it),
// LUMACORD_BENCH_MIB (download size, default 128), LUMACORD_BENCH_ROUNDS (bonded downloads
// per case, default 3), LUMACORD_BENCH_CASES (only these of "alternating,flapping,jitter").
#include <algorithm>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::vector<std::string> links;
  // The link with the best time-averaged rate that can carry a download alone (a flapping
  // link loses its connections), as a link argument named "best".
  std::string best;
};

int run() {
  ignoreSigpipe();
  const std::uint64_t bytes = envNumber("LUMACORD_BENCH_MIB", 128) << 20;
  const int rounds =
      static_cast<int>(std::max<std::uint64_t>(1, envNumber("LUMACORD_BENCH_ROUNDS", 3)));
  const std::string csv = csvPath("bench/results/links.csv");
  const std::vector<std::string> steady = {"b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"};
  std::vector<Case> cases = {
      {"alternating", {"a,mbit=30/5,every=2s,rtt=20ms"}, "best,mbit=20,rtt=50ms"},
      {"flapping", {"a,mbit=40,rtt=20ms,flap=10s/3s"}, "best,mbit=20,rtt=50ms"},
      {"jitter", {"a,mbit=40,rtt=20ms,jitter=10ms"}, "best,mbit=40,rtt=20ms,jitter=10ms"},
  };
  std::erase_if(cases, [](const Case& c) { return !caseWanted(c.name); });
  Table t{{"case", "round", "MiB", "s", "bonded Mbit/s", "time-averaged sum", "of sum %",
           "best alone Mbit/s", "of best %", "longest gap ms", "gap at s", "exact"}};
  for (auto& c : cases) {
    c.links.insert(c.links.end(), steady.begin(), steady.end());
    BenchRig r = startRig({.links = c.links, .quiet = true});
    SpeedTestDodger dodger(r.rig->core());
    dodger.beforeRound();
    auto single = startSingleLink(r, c.best);
    auto alone = [&] {
      auto conn = net::dialTcp(single->address("best"));
      if (!conn) die("single link: " + conn.error().text);
      return testing::download(**conn, bytes, 41, {.limit = 300s});
    }();
    const double aloneMbit = mbit(alone.bytes, alone.took);
    for (int round = 1; round <= rounds; ++round) {
      dodger.beforeRound();
      std::atomic<std::uint64_t> progress{0};
      SeriesRecorder rec(r.rig->emu(), true, progress);
      GapWatch gaps(progress, bytes);
      auto conn = testing::connectVia(r.rig->proxy(), r.target());
      if (!conn) die("proxy: " + conn.error().text);
      const auto start = Clock::now();
      auto result =
          testing::download(**conn, bytes, 40 + round, {.limit = 300s, .progress = &progress});
      const auto end = start + result.took;
      gaps.stop();
      rec.stop();
      if (round == 1) rec.writeCsv(siblingPath(csv, c.name + "_series"));
      double sum = 0;
      for (const auto& l : c.links) sum += capacityMbit(l, r.rig->emu().readyAt(), start, end);
      double g = mbit(result.bytes, result.took);
      t.rows.push_back(
          {c.name, std::to_string(round), num(static_cast<double>(result.bytes) / (1 << 20), 1),
           num(seconds(result.took), 2), num(g, 1), num(sum, 1),
           num(sum > 0 ? g / sum * 100 : 0, 1), num(aloneMbit, 1),
           num(aloneMbit > 0 ? g / aloneMbit * 100 : 0, 0), num(millis(gaps.longest()), 0),
           num(seconds(gaps.at()), 2), result.exact ? "yes" : "NO: " + result.error});
    }
    if (!alone.exact) {
      t.rows.push_back({c.name + " (best alone)", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-",
                        "NO: " + alone.error});
    }
  }
  t.print();
  t.writeCsv(csv);
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
