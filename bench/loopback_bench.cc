// Loopback ceiling: what the bonded path itself costs. One bulk download and one bulk upload
// through the core's proxy, bonded over three test links that lead straight to the relay
// (no emulation, so the programs are the only limit), against the same bytes over a plain
// TCP relay hop (one forwarder between client and origin), measured in the same run.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_MIB (transfer size,
// default 512).
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "net/copy.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;

// A plain TCP relay hop: every connection to its listener is carried to `to` by copying.
class PlainHop {
 public:
  explicit PlainHop(std::string to) : to_(std::move(to)) {
    auto l = net::Listener::listen("127.0.0.1:0");
    if (!l) die("plain hop: " + l.error().text);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      while (auto c = listener_->accept()) {
        std::shared_ptr<net::TcpConn> client(std::move(*c));
        std::thread([this, client] {
          auto up = net::dialTcp(to_);
          if (!up) return;
          net::pipeBoth(*client, **up);
        }).detach();
      }
    });
  }
  ~PlainHop() {
    listener_->close();
    thread_.join();
  }
  std::string address() const { return listener_->address(); }

 private:
  std::string to_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

int run() {
  ignoreSigpipe();
  std::uint64_t mib = 512;
  if (const char* m = std::getenv("LUMACORD_BENCH_MIB")) mib = std::strtoull(m, nullptr, 10);
  const std::uint64_t bytes = mib << 20;
  BenchRig r = startRig({.direct = {"a", "b", "c"}, .quiet = true});
  PlainHop hop(r.origin->address());

  Table t{{"path", "dir", "MiB", "s", "Mbit/s", "of plain hop %", "exact"}};
  for (bool down : {true, false}) {
    const std::string dir = down ? "down" : "up";
    auto once = [&](Result<std::unique_ptr<net::TcpConn>> c) {
      if (!c) die(dir + ": " + c.error().text);
      testing::TransferOptions opts{.limit = 120s};
      return down ? testing::download(**c, bytes, 11, opts) : testing::upload(**c, bytes, 12, opts);
    };
    auto plain = once(net::dialTcp(hop.address()));
    auto bonded = once(testing::connectVia(r.rig->proxy(), r.origin->address()));
    double gp = mbit(plain.bytes, plain.took), gb = mbit(bonded.bytes, bonded.took);
    auto exact = [](const testing::TransferResult& x) {
      return x.exact ? "yes" : "NO: " + x.error;
    };
    t.rows.push_back({"plain TCP hop", dir, num(static_cast<double>(plain.bytes) / (1 << 20), 0),
                      num(seconds(plain.took), 2), num(gp, 0), "100", exact(plain)});
    t.rows.push_back({"bonded over 3 links", dir,
                      num(static_cast<double>(bonded.bytes) / (1 << 20), 0),
                      num(seconds(bonded.took), 2), num(gb, 0), num(gp > 0 ? gb / gp * 100 : 0, 1),
                      exact(bonded)});
  }
  t.print();
  t.writeCsv(csvPath("bench/results/loopback.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
