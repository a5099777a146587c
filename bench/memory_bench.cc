// Memory: the core's resident size when idle, with 1,000 idle proxied connections (each a
// bonded stream to an origin that waits), and with 100 active streams (downloads through
// three emulated links: 40, 20 and 10 Mbit/s with 20, 50 and 100 ms round trip), read from
// /proc while they are open and again after they ended.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_IDLE (idle connections,
// default 1000), LUMACORD_BENCH_ACTIVE (active streams, default 100).
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

// The streams the core reports in a "stats" event sent from now on (-1 when none comes).
long long coreStreams(testing::CoreProcess& core) {
  auto statsEvents = [&] {
    std::vector<json> out;
    for (auto& e : core.events()) {
      if (e["ev"] == "stats") out.push_back(std::move(e));
    }
    return out;
  };
  const size_t seen = statsEvents().size();
  for (int i = 0; i < 300; ++i) {
    auto all = statsEvents();
    if (all.size() > seen) return all.back()["streams"].get<long long>();
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

int run() {
  ignoreSigpipe();
  const int idle = envInt("LUMACORD_BENCH_IDLE", 1000);
  const int active = envInt("LUMACORD_BENCH_ACTIVE", 100);
  long limit = raiseDescriptorLimit();  // the core inherits it
  if (limit < 3L * idle + 100) die("too few descriptors: " + std::to_string(limit));
  BenchRig r =
      startRig({.links = {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
                .quiet = true});
  testing::CoreProcess& core = r.rig->core();
  const pid_t pid = core.pid();

  // Per connection: the growth over the resident size before they opened.
  Table t{{"state", "connections", "core streams", "RSS MiB", "per connection KiB"}};
  long before = 0;
  auto row = [&](const std::string& state, int conns) {
    long long streams = coreStreams(core);
    long rss = residentKiB(pid);
    t.rows.push_back({state, std::to_string(conns), std::to_string(streams), num(rss / 1024.0, 1),
                      conns > 0 ? num(static_cast<double>(rss - before) / conns, 1) : ""});
    before = rss;
  };
  row("idle, tunnels up", 0);

  {
    std::vector<std::unique_ptr<net::TcpConn>> held;
    for (int i = 0; i < idle; ++i) {
      auto c = testing::connectVia(r.rig->proxy(), r.origin->address());
      if (!c) die("idle connection " + std::to_string(i) + ": " + c.error().text);
      if (!net::writeString(**c, "hold\n")) die("idle connection " + std::to_string(i));
      held.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(2s);
    row(std::to_string(idle) + " idle connections", idle);
  }
  std::this_thread::sleep_for(3s);
  row("after they closed", 0);

  {
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < active; ++i) {
      streams.emplace_back([&, i] {
        auto c = testing::connectVia(r.rig->proxy(), r.origin->address());
        if (!c) {
          ++failed;
          return;
        }
        // Endless, paced by the links; cut off by closing when the measurement is done.
        testing::TransferOptions opts{.limit = 60s};
        std::thread closer([&] {
          while (!stop) std::this_thread::sleep_for(50ms);
          (*c)->close();
        });
        testing::download(**c, std::uint64_t{1} << 40, 40 + i, opts);
        closer.join();
      });
    }
    std::this_thread::sleep_for(8s);
    row(std::to_string(active) + " active streams", active);
    stop = true;
    for (auto& s : streams) s.join();
    if (failed > 0) die(std::to_string(failed) + " active streams did not open");
  }
  std::this_thread::sleep_for(3s);
  row("after they ended", 0);
  t.print();
  t.writeCsv(csvPath("bench/results/memory.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
