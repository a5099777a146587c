// Objects of web sizes: each a download on a connection of its own, bonded through the
// core's proxy against the same download over the best link alone (a plain TCP connection
// through an identical emulated link), taken in turn in the same run, over the three-link set
// (40, 20 and 10 Mbit/s at 20, 50 and 100 ms) and the low-round-trip slow link beside a fast
// one (50 Mbit/s at 40 ms and 5 Mbit/s at 5 ms). Bonding must never make an object slower
// than the best link alone. Reports the median time of each and their ratio.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_SIZES (object sizes in
// KiB, default "256,1024,4096,16384"), LUMACORD_BENCH_ROUNDS (downloads of each size per path,
// default 5), LUMACORD_BENCH_CASES (only these of "three,lowrtt").
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  std::vector<std::string> links;
  std::string best;  // link argument of the best single link, named "best"
};

std::vector<std::uint64_t> sizesKiB() {
  std::vector<std::uint64_t> out;
  const char* env = std::getenv("LUMACORD_BENCH_SIZES");
  std::istringstream in(env && *env ? env : "256,1024,4096,16384");
  for (std::string item; std::getline(in, item, ',');) {
    if (auto v = std::strtoull(item.c_str(), nullptr, 10); v > 0) out.push_back(v);
  }
  return out;
}

std::string sizeName(std::uint64_t kib) {
  return kib % 1024 == 0 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB";
}

int run() {
  ignoreSigpipe();
  const int rounds =
      static_cast<int>(std::max<std::uint64_t>(1, envNumber("LUMACORD_BENCH_ROUNDS", 5)));
  std::vector<Case> cases = {
      {"three",
       {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
       "best,mbit=40,rtt=20ms"},
      {"lowrtt", {"fast,mbit=50,rtt=40ms", "slow,mbit=5,rtt=5ms"}, "best,mbit=50,rtt=40ms"},
  };
  std::erase_if(cases, [](const Case& c) { return !caseWanted(c.name); });
  Table t{{"case", "object", "rounds", "bonded p50 ms", "alone p50 ms", "bonded / alone",
           "bonded max ms", "alone max ms", "not slower", "exact"}};
  for (const auto& c : cases) {
    BenchRig r = startRig({.links = c.links, .quiet = true});
    auto single = startSingleLink(r, c.best);
    SpeedTestDodger dodger(r.rig->core());
    for (auto kib : sizesKiB()) {
      const std::uint64_t bytes = kib << 10;
      std::vector<double> bonded, alone;
      bool exact = true;
      for (int i = 0; i < rounds; ++i) {
        dodger.beforeRound();
        // Bonded and alone in turn, so that both meet the same moment of the machine.
        auto conn = testing::connectVia(r.rig->proxy(), r.target());
        if (!conn) die("proxy: " + conn.error().text);
        auto b = testing::download(**conn, bytes, 60 + i, {.limit = 60s});
        auto direct = net::dialTcp(single->address("best"));
        if (!direct) die("single link: " + direct.error().text);
        auto a = testing::download(**direct, bytes, 60 + i, {.limit = 60s});
        exact = exact && b.exact && a.exact;
        bonded.push_back(millis(b.took));
        alone.push_back(millis(a.took));
      }
      double pb = percentile(bonded, 0.5), pa = percentile(alone, 0.5);
      t.rows.push_back({c.name, sizeName(kib), std::to_string(rounds), num(pb, 0), num(pa, 0),
                        num(pa > 0 ? pb / pa : 0, 2),
                        num(*std::max_element(bonded.begin(), bonded.end()), 0),
                        num(*std::max_element(alone.begin(), alone.end()), 0),
                        pb <= pa ? "yes" : "NO", exact ? "yes" : "NO"});
    }
  }
  t.print();
  t.writeCsv(csvPath("bench/results/objects.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
