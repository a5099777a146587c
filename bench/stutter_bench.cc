// A stuttering link: the fastest of three emulated links (40, 20 and 10 Mbit/s with 20, 50 and
// 100 ms round trip) stops forwarding for 200 ms every 2 s (stutter=1800ms/200ms, a fading
// radio), and short requests (16 KiB, each on a new connection through the proxy) run one
// after another (one starting every 50 to 150 ms, at random with a fixed seed so that the
// starts do not lock onto the stutter's period, or as soon as the one before has ended)
// while a bonded bulk download fills the links. Measured with the copies of
// quick frames (a stuttering link's quick frames also go on the next link's lane) and
// without (LUMACORD_NO_DUPLICATES=1 for the core and the relay), and the same on steady
// links: the requests' first byte (p50, p90, p99), the copies' share of all bytes the links
// carried meanwhile (the core's dup_bytes over the emulated links' bytes, both directions),
// and the bulk download's rate.
//
// The copies are the quick bytes of the streams that start while a link stutters, so their
// share is that of short exchanges in the traffic: LUMACORD_BENCH_GAP_MS sets the mean time
// from one request's start to the next (0: back to back).
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_REQUESTS (per row,
// default 200), LUMACORD_BENCH_GAP_MS (default 100), LUMACORD_BENCH_CASES (a subset of
// stutter-copies, stutter-none, steady-copies, steady-none).
#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kResponse = 16 * 1024;

// Payload that went twice over all links, from the core's latest stats event.
std::uint64_t dupBytes(testing::CoreProcess& core) {
  auto events = core.events();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if ((*it)["ev"] != "stats" || !(*it)["links"].is_array()) continue;
    std::uint64_t n = 0;
    for (const auto& l : (*it)["links"]) n += l.value("dup_bytes", std::uint64_t{0});
    return n;
  }
  return 0;
}

std::uint64_t linkBytes(testing::LinkEmuProcess& emu) {
  std::uint64_t n = 0;
  for (const auto& [name, b] : emu.stats()) n += b.down + b.up;
  return n;
}

struct Row {
  std::string name;
  std::vector<double> firstMs;
  double dupShare = 0;  // percent
  double dupMiB = 0;
  double perSecond = 0;  // requests
  double bulkMbit = 0;
};

Row measure(const std::string& name, bool stutter, bool copies, int n, Clock::duration gap) {
  std::string fastest = "a,mbit=40,rtt=20ms";
  if (stutter) fastest += ",stutter=1800ms/200ms";
  testing::BondedRigOptions opts{.links = {fastest, "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
                                 .quiet = true};
  if (!copies) opts.env["LUMACORD_NO_DUPLICATES"] = "1";
  BenchRig r = startRig(std::move(opts));
  auto dial = [&] { return testing::connectVia(r.rig->proxy(), r.origin->address()); };
  Row row{name, {}, 0, 0, 0, 0};
  Bulk bulk(dial());
  // The stats event of a second ago carries the count: wait for a fresh one at each end.
  std::this_thread::sleep_for(1100ms);
  const std::uint64_t dup0 = dupBytes(r.rig->core()), links0 = linkBytes(r.rig->emu());
  const std::uint64_t bulk0 = bulk.bytes();
  const auto start = Clock::now();
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  auto next = start;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::duration_cast<Clock::duration>(gap * spread(rng));
    auto c = dial();
    if (!c) die("dial: " + c.error().text);
    auto t = testing::download(**c, kResponse, 20 + i, {.limit = 10s});
    if (!t.exact) die("request " + std::to_string(i) + ": " + t.error);
    row.firstMs.push_back(millis(t.firstByte));
  }
  const auto took = Clock::now() - start;
  const std::uint64_t bulkBytes = bulk.bytes() - bulk0;
  std::this_thread::sleep_for(1100ms);
  const std::uint64_t dup = dupBytes(r.rig->core()) - dup0;
  const std::uint64_t all = linkBytes(r.rig->emu()) - links0;
  row.dupShare = all > 0 ? 100.0 * static_cast<double>(dup) / static_cast<double>(all) : 0;
  row.bulkMbit = mbit(bulkBytes, took);
  row.dupMiB = static_cast<double>(dup) / (1 << 20);
  row.perSecond = n / seconds(took);
  return row;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

int run() {
  ignoreSigpipe();
  const auto gap = std::chrono::milliseconds(envNumber("LUMACORD_BENCH_GAP_MS", 100));
  const int n =
      static_cast<int>(std::max<std::uint64_t>(1, envNumber("LUMACORD_BENCH_REQUESTS", 200)));
  struct Case {
    std::string name;
    bool stutter, copies;
  };
  const std::vector<Case> cases = {{"stutter-copies", true, true},
                                   {"stutter-none", true, false},
                                   {"steady-copies", false, true},
                                   {"steady-none", false, false}};
  Table t{{"case", "requests", "first byte p50 ms", "p90 ms", "p99 ms", "max ms", "requests/s",
           "copies MiB", "copies % of bytes", "bulk Mbit/s", "load avg"}};
  for (const auto& c : cases) {
    if (!caseWanted(c.name)) continue;
    const std::string load = loadAverage();
    Row row = measure(c.name, c.stutter, c.copies, n, gap);
    t.rows.push_back({row.name, std::to_string(n), num(percentile(row.firstMs, 0.5), 1),
                      num(percentile(row.firstMs, 0.9), 1), num(percentile(row.firstMs, 0.99), 1),
                      num(percentile(row.firstMs, 1.0), 1), num(row.perSecond, 1),
                      num(row.dupMiB, 2), num(row.dupShare, 2), num(row.bulkMbit, 1),
                      load + "-" + loadAverage()});
    std::fprintf(stderr, "%s done\n", c.name.c_str());
  }
  t.print();
  t.writeCsv(csvPath("bench/results/stutter.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
