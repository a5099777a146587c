// Bonding efficiency: one bulk download and one bulk upload through the core's proxy, bonded
// over emulated links of unequal rate and round trip, and the same transfer over the best of
// those links alone (a plain TCP connection through an identical emulated link), measured in
// the same run. Reports goodput against the sum of the link rates and against the best
// single link, each link's share, and writes per-link delivered bytes over time for plots.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path; the series go next to it),
// LUMACORD_BENCH_MIB (transfer size, default 256), LUMACORD_BENCH_CASES (only these of
// "three,lowrtt"), LUMACORD_BENCH_DIAG (when set, the core's
// events, the relay's log and the emulator's counters of each transfer go next to the CSV).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  std::vector<std::string> links;
  double sumMbit;
  std::string best;  // link argument of the best single link, named "best"
};

// Rate over the samples from `from` seconds to the end of the series, of column `col`
// (MiB), or of the sum of the link columns when col is negative.
double rateFrom(const std::vector<std::vector<double>>& rows, double from, int col) {
  auto value = [&](const std::vector<double>& r) {
    if (col >= 0) return r[col];
    double s = 0;
    for (size_t i = 1; i + 1 < r.size(); ++i) s += r[i];
    return s;
  };
  const std::vector<double>* start = nullptr;
  for (const auto& r : rows) {
    if (r[0] >= from && value(r) > 0) {
      start = &r;
      break;
    }
  }
  if (!start || rows.back()[0] <= (*start)[0]) return 0;
  return (value(rows.back()) - value(*start)) * (1 << 20) * 8 / 1e6 /
         (rows.back()[0] - (*start)[0]);
}

// A transfer stops when it has taken three times as long as the link sum would need, plus
// 10 s.
testing::TransferResult transfer(bool down, net::Conn& c, std::uint64_t bytes, double sumMbit,
                                 std::atomic<std::uint64_t>* progress) {
  auto cutOff = std::chrono::milliseconds(
      10'000 + static_cast<long>(3 * static_cast<double>(bytes) * 8 / (sumMbit * 1e3)));
  testing::TransferOptions opts{.limit = down ? cutOff : 2 * cutOff, .progress = progress};
  return down ? testing::download(c, bytes, 7, opts) : testing::upload(c, bytes, 8, opts);
}

int run() {
  ignoreSigpipe();
  const std::uint64_t bytes = envNumber("LUMACORD_BENCH_MIB", 256) << 20;
  const std::string csv = csvPath("bench/results/efficiency.csv");
  std::vector<Case> cases = {
      {"three",
       {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
       70,
       "best,mbit=40,rtt=20ms"},
      {"lowrtt", {"fast,mbit=50,rtt=40ms", "slow,mbit=5,rtt=5ms"}, 55, "best,mbit=50,rtt=40ms"},
  };
  std::erase_if(cases, [](const Case& c) { return !caseWanted(c.name); });
  Table t{{"case", "dir", "MiB", "s", "bonded Mbit/s", "steady Mbit/s", "link sum", "of sum %",
           "best single Mbit/s", "of best %", "shares %", "exact"}};
  for (const auto& c : cases) {
    BenchRig r = startRig({.links = c.links, .quiet = true});
    auto best = testing::LinkEmuProcess::start(
        {r.origin->address(), {c.best}, {}, testing::joinNetnsWrap(r.rig->nsPid())});
    if (!best) die("the single-link emulator did not start");
    for (bool down : {true, false}) {
      const std::string dir = down ? "down" : "up";
      std::atomic<std::uint64_t> progress{0};
      testing::TransferResult bonded;
      std::vector<std::vector<double>> rows;
      {
        SeriesRecorder rec(r.rig->emu(), down, progress);
        auto conn = testing::connectVia(r.rig->proxy(), r.origin->address());
        if (!conn) die("proxy: " + conn.error().text);
        bonded = transfer(down, **conn, bytes, c.sumMbit, &progress);
        rec.stop();
        rec.writeCsv(siblingPath(csv, c.name + "_" + dir + "_series"));
        rows = rec.rows();
      }
      if (std::getenv("LUMACORD_BENCH_DIAG")) {
        std::ofstream diag(siblingPath(csv, c.name + "_" + dir + "_events"));
        for (const auto& e : r.rig->core().events()) diag << e.dump() << "\n";
        diag << r.rig->relay().errorOutput();
        r.rig->emu().send("stats");
        std::this_thread::sleep_for(200ms);
        for (const auto& l : r.rig->emu().lines()) diag << l << "\n";
      }
      auto single = net::dialTcp(best->address("best"));
      if (!single) die("single link: " + single.error().text);
      auto alone = transfer(down, **single, bytes, c.sumMbit, nullptr);
      double g = mbit(bonded.bytes, bonded.took);
      double g1 = mbit(alone.bytes, alone.took);
      // Shares of the links in the bytes they carried (last sample).
      std::string shares;
      double sum = 0;
      for (size_t i = 1; i + 1 < rows.back().size(); ++i) sum += rows.back()[i];
      for (size_t i = 1; i + 1 < rows.back().size(); ++i) {
        shares += (i > 1 ? "/" : "") + num(sum > 0 ? rows.back()[i] / sum * 100 : 0, 0);
      }
      double steady = rateFrom(rows, 2.0, down ? static_cast<int>(rows.back().size()) - 1 : -1);
      t.rows.push_back({c.name, dir, num(static_cast<double>(bonded.bytes) / (1 << 20), 1),
                        num(seconds(bonded.took), 2), num(g, 1), num(steady, 1), num(c.sumMbit, 0),
                        num(g / c.sumMbit * 100, 1), num(g1, 1), num(g / g1 * 100, 0), shares,
                        bonded.exact ? "yes" : (bonded.complete ? "NO" : "cut")});
    }
  }
  t.print();
  t.writeCsv(csv);
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
