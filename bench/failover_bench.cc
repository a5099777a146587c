// Failover: one bulk download through the core's proxy, bonded over three emulated links
// (40, 20 and 10 Mbit/s with 20, 50 and 100 ms round trip), while the fastest link fails two
// seconds in: blackholed (it stops forwarding, its connections stay open) or lost (its
// connections close), with an undisturbed download as the reference. Reports the longest
// gap in delivered bytes, the total time and whether the result is byte-exact, and writes
// per-link delivered bytes over time for plots.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path; the series go next to it),
// LUMACORD_BENCH_MIB (download size, default 64), LUMACORD_BENCH_ROUNDS (downloads per fault,
// default 2), LUMACORD_BENCH_CASES (only these of "none,blackhole,lost").
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFaultAt = 2s;

// Watches a byte counter until it reaches `total` and keeps the longest time it stood still,
// with when that began.
class GapWatch {
 public:
  GapWatch(const std::atomic<std::uint64_t>& bytes, std::uint64_t total) : bytes_(bytes) {
    thread_ = std::thread([this, total] {
      const auto start = Clock::now();
      std::uint64_t seen = 0;
      auto since = start;
      do {
        auto now = Clock::now();
        std::uint64_t b = bytes_.load();
        if (b >= total) break;  // what follows the last byte is no gap
        // Before the first byte the wait is the request's, not a gap.
        if (b != seen || seen == 0) {
          seen = b;
          since = now;
        } else if (now - since > longest_) {
          longest_ = now - since;
          at_ = since - start;
        }
      } while (!stop_.waitUntil(Clock::now() + 2ms));
    });
  }
  // Stops watching; the results are final afterwards.
  void stop() {
    stop_.fire();
    if (thread_.joinable()) thread_.join();
  }
  ~GapWatch() { stop(); }
  std::chrono::nanoseconds longest() const { return longest_; }
  std::chrono::nanoseconds at() const { return at_; }

 private:
  const std::atomic<std::uint64_t>& bytes_;
  Event stop_;
  std::thread thread_;
  std::chrono::nanoseconds longest_{0}, at_{0};  // written by the thread until stop()
};

// Watches the core's "stats" events and notes when its tunnel count first fell below
// `whole` (as seconds since the watch began; negative: never).
class TunnelWatch {
 public:
  TunnelWatch(testing::CoreProcess& core, int whole) {
    thread_ = std::thread([this, &core, whole] {
      const auto start = Clock::now();
      size_t seen = core.events().size();
      do {
        auto events = core.events();
        for (; seen < events.size(); ++seen) {
          const auto& e = events[seen];
          if (e["ev"] == "stats" && e["tunnels"].is_number() && e["tunnels"] < whole &&
              fellAt_ < 0) {
            fellAt_ = seconds(Clock::now() - start);
          }
          if (e["ev"] == "speed") speedEvents_ = true;
        }
      } while (!stop_.waitUntil(Clock::now() + 100ms));
    });
  }
  void stop() {
    stop_.fire();
    if (thread_.joinable()) thread_.join();
  }
  ~TunnelWatch() { stop(); }
  double fellAt() const { return fellAt_; }
  // Whether a speed test of the core ran meanwhile (its traffic then mixed in).
  bool speedTest() const { return speedEvents_; }

 private:
  Event stop_;
  std::thread thread_;
  double fellAt_ = -1;  // written by the thread until stop()
  bool speedEvents_ = false;
};

int run() {
  ignoreSigpipe();
  std::uint64_t mib = 64;
  if (const char* m = std::getenv("LUMACORD_BENCH_MIB")) mib = std::strtoull(m, nullptr, 10);
  int rounds = 2;
  if (const char* n = std::getenv("LUMACORD_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(n));
  const std::uint64_t bytes = mib << 20;
  const std::string csv = csvPath("bench/results/failover.csv");
  struct Case {
    std::string name;
    std::string command;  // to the emulator at kFaultAt; empty: none
  };
  std::vector<Case> cases = {{"none", ""}, {"blackhole", "blackhole a"}, {"lost", "lost a"}};
  if (const char* only = std::getenv("LUMACORD_BENCH_CASES")) {
    std::erase_if(cases, [&](const Case& c) {
      return ("," + std::string(only) + ",").find("," + c.name + ",") == std::string::npos;
    });
  }
  Table t{{"fault of link a (40 Mbit/s)", "round", "MiB", "s", "Mbit/s", "longest gap ms",
           "gap at s", "a's tunnels gone at s", "exact"}};
  for (const auto& c : cases) {
    // A rig per case; its rounds stay well inside the core's 120 s between automatic speed
    // tests (a row says so when one mixed in anyway).
    BenchRig r =
        startRig({.links = {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
                  .quiet = true});
    for (int round = 1; round <= (c.command.empty() ? 1 : rounds); ++round) {
      std::atomic<std::uint64_t> progress{0};
      SeriesRecorder rec(r.rig->emu(), true, progress);
      GapWatch gaps(progress, bytes);
      TunnelWatch tunnels(r.rig->core(), r.rig->expectedTunnels());
      std::thread fault;
      if (!c.command.empty()) {
        fault = std::thread([&] {
          std::this_thread::sleep_for(kFaultAt);
          rec.mark(c.command);
          r.rig->emu().command(c.command);
        });
      }
      auto conn = testing::connectVia(r.rig->proxy(), r.origin->address());
      if (!conn) die("proxy: " + conn.error().text);
      auto result = testing::download(**conn, bytes, 31, {.limit = 120s, .progress = &progress});
      if (fault.joinable()) fault.join();
      gaps.stop();
      rec.stop();
      tunnels.stop();
      if (round == 1) rec.writeCsv(siblingPath(csv, c.name + "_series"));
      std::string exact = result.exact ? "yes" : "NO: " + result.error;
      if (tunnels.speedTest()) exact += " (a speed test of the core mixed in)";
      t.rows.push_back({c.name, std::to_string(round),
                        num(static_cast<double>(result.bytes) / (1 << 20), 1),
                        num(seconds(result.took), 2), num(mbit(result.bytes, result.took), 1),
                        num(millis(gaps.longest()), 0), num(seconds(gaps.at()), 2),
                        tunnels.fellAt() < 0 ? "-" : num(tunnels.fellAt(), 1), exact});
      if (!c.command.empty()) {
        r.rig->emu().command("restore a");
        if (!r.rig->waitTunnels(r.rig->expectedTunnels(), 40s)) die("link a did not come back");
      }
    }
  }
  t.print();
  t.writeCsv(csv);
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
