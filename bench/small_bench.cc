// Small requests: how long a short request waits for its first byte through the bonded path
// (three emulated links: 40, 20 and 10 Mbit/s with 20, 50 and 100 ms round trip), against
// the fastest link's round trip and against the same request over that link alone (a plain
// TCP connection through an identical emulated link). Each request is a new connection, as a
// browser's first request to a host is. Each path is measured idle and while a bulk download
// fills its links (a short request must not queue behind bulk data).
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_REQUESTS (per row,
// default 40).
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kFastestRttMs = 20;
constexpr std::uint64_t kResponse = 16 * 1024;

struct Timings {
  std::vector<double> connectMs;  // until the connection is usable
  std::vector<double> firstMs;    // from the request to the first byte of the answer
  std::vector<double> totalMs;    // from the dial to the answer's last byte
};

// n requests of kResponse bytes, each on a connection of its own made by dial().
Timings measure(int n, const std::function<Result<std::unique_ptr<net::TcpConn>>()>& dial) {
  Timings t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto c = dial();
    if (!c) die("dial: " + c.error().text);
    auto usable = Clock::now();
    auto r = testing::download(**c, kResponse, 20 + i, {.limit = 10s});
    if (!r.exact) die("request " + std::to_string(i) + ": " + r.error);
    t.connectMs.push_back(millis(usable - start));
    t.firstMs.push_back(millis(r.firstByte));
    t.totalMs.push_back(millis(usable - start + r.took));
  }
  return t;
}

int run() {
  ignoreSigpipe();
  int n = 40;
  if (const char* s = std::getenv("LUMACORD_BENCH_REQUESTS")) n = std::max(1, std::atoi(s));
  BenchRig r =
      startRig({.links = {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
                .quiet = true});
  auto single = testing::LinkEmuProcess::start(
      {r.origin->address(), {"best,mbit=40,rtt=20ms"}, {}, testing::joinNetnsWrap(r.rig->nsPid())});
  if (!single) die("the single-link emulator did not start");

  struct Row {
    std::string path;
    Timings t;
  };
  std::vector<Row> rows;
  auto bonded = [&] { return testing::connectVia(r.rig->proxy(), r.origin->address()); };
  auto alone = [&] { return net::dialTcp(single->address("best")); };
  rows.push_back({"bonded (CONNECT via proxy)", measure(n, bonded)});
  rows.push_back({"fastest link alone (TCP)", measure(n, alone)});
  {
    Bulk bulk(bonded());
    rows.push_back({"bonded, during a bonded bulk download", measure(n, bonded)});
  }
  {
    Bulk bulk(alone());
    rows.push_back({"fastest link alone, during a bulk download on it", measure(n, alone)});
  }

  Table t{{"path", "requests", "connect p50 ms", "first byte p50 ms", "first byte p90 ms",
           "first byte / fastest RTT", "total p50 ms", "total p90 ms"}};
  for (const auto& row : rows) {
    double first = percentile(row.t.firstMs, 0.5);
    t.rows.push_back({row.path, std::to_string(n), num(percentile(row.t.connectMs, 0.5), 1),
                      num(first, 1), num(percentile(row.t.firstMs, 0.9), 1),
                      num(first / kFastestRttMs, 2), num(percentile(row.t.totalMs, 0.5), 1),
                      num(percentile(row.t.totalMs, 0.9), 1)});
  }
  t.print();
  t.writeCsv(csvPath("bench/results/small.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
