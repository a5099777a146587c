// Packet loss on real kernel TCP: the relay in a namespace of its own, reached over three
// veth links (40, 20 and 10 Mbit/s by tbf, no added delay), one bulk download through the
// core's proxy bonded over them, with no loss and with random loss (an nftables rule) on the
// fastest link, and the same download over each link alone in the same run. Reports goodput
// against the sum of the link rates and against the best link alone, the longest gap and
// whether the result is byte-exact, and writes the bytes each link's relay end sent over time
// (as the interface counts them: headers and retransmissions included) for plots.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path; the series go next to it),
// LUMACORD_BENCH_MIB (download size, default 64), LUMACORD_BENCH_LOSS (percent of packets
// dropped on the lossy link, default 1), LUMACORD_BENCH_ROUNDS (bonded downloads per case,
// default 3), LUMACORD_BENCH_CASES (only these of "clean,loss").
#include <algorithm>
#include <cstdlib>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;

int run() {
  ignoreSigpipe();
  const std::uint64_t bytes = envNumber("LUMACORD_BENCH_MIB", 64) << 20;
  const int rounds =
      static_cast<int>(std::max<std::uint64_t>(1, envNumber("LUMACORD_BENCH_ROUNDS", 3)));
  double loss = 1;
  if (const char* l = std::getenv("LUMACORD_BENCH_LOSS"); l && *l) loss = std::strtod(l, nullptr);
  const std::string csv = csvPath("bench/results/loss.csv");
  struct Case {
    std::string name;
    double lossOfA;
  };
  std::vector<Case> cases = {{"clean", 0}, {"loss", loss}};
  std::erase_if(cases, [](const Case& c) { return !caseWanted(c.name); });
  const double sum = 70;
  Table t{{"case", "loss on a %", "round", "MiB", "s", "bonded Mbit/s", "link sum", "of sum %",
           "alone a/b/c Mbit/s", "of best alone %", "longest gap ms", "exact"}};
  for (const auto& c : cases) {
    BenchRig r =
        startRig({.veth = {{"a", 40, c.lossOfA}, {"b", 20, 0}, {"c", 10, 0}}, .quiet = true});
    SpeedTestDodger dodger(r.rig->core());
    dodger.beforeRound();
    // Each link alone: a plain TCP download over it to the origin.
    std::string aloneText;
    double bestAlone = 0;
    for (const char* name : {"a", "b", "c"}) {
      auto conn = net::dialTcp(r.overVeth(name));
      if (!conn) die("link " + std::string(name) + " alone: " + conn.error().text);
      auto res = testing::download(**conn, bytes, 51, {.limit = 300s});
      if (!res.exact) die("link " + std::string(name) + " alone: " + res.error);
      double m = mbit(res.bytes, res.took);
      bestAlone = std::max(bestAlone, m);
      aloneText += (aloneText.empty() ? "" : "/") + num(m, 1);
    }
    for (int round = 1; round <= rounds; ++round) {
      dodger.beforeRound();
      std::atomic<std::uint64_t> progress{0};
      SeriesRecorder rec([&] { return r.rig->vethStats(); }, true, progress);
      GapWatch gaps(progress, bytes);
      auto conn = testing::connectVia(r.rig->proxy(), r.target());
      if (!conn) die("proxy: " + conn.error().text);
      auto result =
          testing::download(**conn, bytes, 50 + round, {.limit = 300s, .progress = &progress});
      gaps.stop();
      rec.stop();
      if (round == 1) rec.writeCsv(siblingPath(csv, c.name + "_series"));
      double g = mbit(result.bytes, result.took);
      t.rows.push_back({c.name, num(c.lossOfA, 1), std::to_string(round),
                        num(static_cast<double>(result.bytes) / (1 << 20), 1),
                        num(seconds(result.took), 2), num(g, 1), num(sum, 0), num(g / sum * 100, 1),
                        aloneText, num(g / bestAlone * 100, 0), num(millis(gaps.longest()), 0),
                        result.exact ? "yes" : "NO: " + result.error});
    }
  }
  t.print();
  t.writeCsv(csv);
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
