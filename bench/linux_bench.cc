// Bonding over real Linux interfaces: the laptop of tests/e2e/linux_laptop.sh (eth1, eth2,
// usb0 shaped by tbf to 40, 20 and 10 Mbit/s, 70 in all), lumacord-core on it without test
// links. Reports the core's own bonded speed test and a bulk download through its proxy
// (when the boost can switch on on this host) against the links' sum; the goal is 95 %.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_MIB (download size,
// default 64).
#include <cstdio>
#include <cstdlib>

#include "bench/bench_util.h"
#include "e2e/linux_laptop.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;

int run() {
  const std::string csv = csvPath("bench/results/linux.csv");
  if (auto why = testing::LinuxLaptop::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  const char* mibText = std::getenv("LUMACORD_BENCH_MIB");
  const std::uint64_t bytes = static_cast<std::uint64_t>(mibText ? std::atoi(mibText) : 64) << 20;
  double sum = 0;
  for (const auto& l : testing::kLaptopLinks) sum += l.mbit;

  auto laptop = testing::LinuxLaptop::start();
  if (!laptop) {
    std::fprintf(stderr, "the laptop did not come up\n");
    return 1;
  }
  Table t{{"transfer", "MiB", "s", "Mbit/s", "links Mbit/s", "% of links", "exact"}, {}};

  // The automatic speed test: bonded through the tunnels, download then upload.
  for (;;) {
    auto speed = laptop->core().waitEvent("speed", 120s);
    if (!speed) {
      std::fprintf(stderr, "the automatic speed test did not finish\n");
      return 1;
    }
    if ((*speed)["phase"] != "done") continue;
    for (const char* dir : {"down", "up"}) {
      double v = (*speed)[dir].get<double>();
      t.rows.push_back({std::string("speed test ") + dir, "-", "-", num(v, 1), num(sum, 0),
                        num(v / sum * 100, 1), "-"});
    }
    break;
  }

  if (laptop->boostOn()) {
    testing::InNamedNetns in(laptop->laptopNs());
    auto conn = testing::connectVia(laptop->proxy(), laptop->origin().address());
    if (!conn) {
      std::fprintf(stderr, "proxy: %s\n", conn.error().text.c_str());
      return 1;
    }
    auto r = testing::download(**conn, bytes, 5, {.limit = 300s});
    double g = mbit(r.bytes, r.took);
    t.rows.push_back({"proxy download", num(static_cast<double>(r.bytes) / (1 << 20), 1),
                      num(seconds(r.took), 2), num(g, 1), num(sum, 0), num(g / sum * 100, 1),
                      r.exact ? "yes" : (r.complete ? "NO" : "cut")});
  } else {
    std::printf("no proxy download: %s\n", laptop->boostRefusal().c_str());
  }
  t.print();
  t.writeCsv(csv);
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
