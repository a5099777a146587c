// Failover: one bulk download through the core's proxy, bonded over three emulated links
// (40, 20 and 10 Mbit/s with 20, 50 and 100 ms round trip), while the fastest link fails two
// seconds in: blackholed (it stops forwarding, its connections stay open) or lost (its
// connections close), also with another process keeping one core busy, with an undisturbed
// download and the same download over the fastest link alone as references; and over the
// low-RTT pair (50 Mbit/s at 40 ms beside 5 Mbit/s at 5 ms) with its fast link blackholed,
// where the link left over has the shorter round trip. Reports per round the longest gap in
// delivered bytes, the total time and whether the result is byte-exact, per case the worst
// and the median gap and the rounds with a gap over 1 s, and writes per-link delivered bytes
// over time for plots. A round during which the core ran an automatic speed test is shown
// but run again (the summary counts such repeats).
//
// Environment: LUMACORD_BENCH_CSV (CSV output path; the series go next to it),
// LUMACORD_BENCH_MIB (download size over the three links, default 64),
// LUMACORD_BENCH_LOWRTT_MIB (over the low-RTT pair, default 16: after the fault the rest
// crawls at 5 Mbit/s), LUMACORD_BENCH_ROUNDS (downloads per fault, default 50),
// LUMACORD_BENCH_CASES (only these of "alone,none,blackhole,lost,blackhole+cpu,lost+cpu,
// lowrtt-blackhole").
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFaultAt = 2s;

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
  const std::uint64_t threeBytes = envNumber("LUMACORD_BENCH_MIB", 64) << 20;
  const std::uint64_t lowRttBytes = envNumber("LUMACORD_BENCH_LOWRTT_MIB", 16) << 20;
  const int rounds =
      static_cast<int>(std::max<std::uint64_t>(1, envNumber("LUMACORD_BENCH_ROUNDS", 50)));
  const std::string csv = csvPath("bench/results/failover.csv");
  const std::vector<std::string> three = {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms",
                                          "c,mbit=10,rtt=100ms"};
  const std::vector<std::string> lowRtt = {"fast,mbit=50,rtt=40ms", "slow,mbit=5,rtt=5ms"};
  struct Case {
    std::string name;
    std::string command;  // to the emulator at kFaultAt; empty: none
    bool burn = false;    // another process keeps one core busy meanwhile
    const std::vector<std::string>* links;
    std::string link;  // the one that fails
    std::uint64_t bytes;
  };
  std::vector<Case> cases = {
      {"none", "", false, &three, "a", threeBytes},
      {"blackhole", "blackhole a", false, &three, "a", threeBytes},
      {"lost", "lost a", false, &three, "a", threeBytes},
      {"blackhole+cpu", "blackhole a", true, &three, "a", threeBytes},
      {"lost+cpu", "lost a", true, &three, "a", threeBytes},
      {"lowrtt-blackhole", "blackhole fast", false, &lowRtt, "fast", lowRttBytes}};
  std::erase_if(cases, [](const Case& c) { return !caseWanted(c.name); });
  Table t{{"fault of the fastest link", "round", "MiB", "s", "Mbit/s", "longest gap ms", "gap at s",
           "its tunnels gone at s", "exact"}};
  Table summary{{"case", "rounds", "exact", "longest gap max ms", "longest gap p50 ms",
                 "rounds with a gap over 1 s", "Mbit/s p50", "repeated: a speed test mixed in"}};
  struct Stats {
    int rounds = 0, exact = 0, over1s = 0, repeated = 0;
    std::vector<double> gapsMs, mbits;
  };
  auto addSummary = [&](const std::string& name, const Stats& st) {
    summary.rows.push_back({name, std::to_string(st.rounds), std::to_string(st.exact),
                            num(*std::max_element(st.gapsMs.begin(), st.gapsMs.end()), 0),
                            num(percentile(st.gapsMs, 0.5), 0), std::to_string(st.over1s),
                            num(percentile(st.mbits, 0.5), 1), std::to_string(st.repeated)});
  };
  bool aloneDone = !caseWanted("alone");
  for (const auto& c : cases) {
    // A rig per case; each round keeps clear of the core's automatic speed tests (a row says
    // so when one mixed in anyway, and the round is run again).
    const std::uint64_t bytes = c.bytes;
    BenchRig r = startRig({.links = *c.links, .quiet = true});
    if (!aloneDone && c.links == &three) {
      // The reference: the same download over the fastest link alone, in the same run.
      aloneDone = true;
      auto single = startSingleLink(r, "best,mbit=40,rtt=20ms");
      std::atomic<std::uint64_t> progress{0};
      GapWatch gaps(progress, bytes);
      auto conn = net::dialTcp(single->address("best"));
      if (!conn) die("single link: " + conn.error().text);
      auto result = testing::download(**conn, bytes, 31, {.limit = 120s, .progress = &progress});
      gaps.stop();
      t.rows.push_back({"alone (link a only, no fault)", "1",
                        num(static_cast<double>(result.bytes) / (1 << 20), 1),
                        num(seconds(result.took), 2), num(mbit(result.bytes, result.took), 1),
                        num(millis(gaps.longest()), 0), num(seconds(gaps.at()), 2), "-",
                        result.exact ? "yes" : "NO: " + result.error});
      addSummary("alone", {1,
                           result.exact ? 1 : 0,
                           gaps.longest() > 1s ? 1 : 0,
                           {millis(gaps.longest())},
                           {mbit(result.bytes, result.took)}});
    }
    std::unique_ptr<CpuBurner> burner;
    if (c.burn) burner = std::make_unique<CpuBurner>();
    Stats st;
    SpeedTestDodger dodger(r.rig->core(), 20s);  // rounds a test mixes into are repeated
    // A round during which the core ran an automatic speed test measured that test's load
    // too: it is shown, left out of the summary and run again (at most `rounds` times).
    for (int round = 1, repeats = 0; round <= (c.command.empty() ? 1 : rounds); ++round) {
      dodger.beforeRound();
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
      const bool repeat = tunnels.speedTest() && repeats < rounds;
      if (tunnels.speedTest()) {
        exact += repeat ? " (a speed test of the core mixed in: run again)"
                        : " (a speed test of the core mixed in)";
      }
      t.rows.push_back({c.name, std::to_string(round),
                        num(static_cast<double>(result.bytes) / (1 << 20), 1),
                        num(seconds(result.took), 2), num(mbit(result.bytes, result.took), 1),
                        num(millis(gaps.longest()), 0), num(seconds(gaps.at()), 2),
                        tunnels.fellAt() < 0 ? "-" : num(tunnels.fellAt(), 1), exact});
      if (!c.command.empty()) {
        r.rig->emu().command("restore " + c.link);
        if (!r.rig->waitTunnels(r.rig->expectedTunnels(), 40s)) {
          die("link " + c.link + " did not come back");
        }
      }
      if (repeat) {
        ++repeats;
        ++st.repeated;
        --round;
        continue;
      }
      ++st.rounds;
      st.exact += result.exact ? 1 : 0;
      st.over1s += gaps.longest() > 1s ? 1 : 0;
      st.gapsMs.push_back(millis(gaps.longest()));
      st.mbits.push_back(mbit(result.bytes, result.took));
    }
    addSummary(c.name, st);
  }
  t.print();
  t.writeCsv(csv);
  std::printf("\n");
  summary.print();
  summary.writeCsv(siblingPath(csv, "summary"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
