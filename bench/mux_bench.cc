// Throughput of the bonding protocol: one bulk stream from a client session to an accepting
// session over 1, 2 and 4 tunnels of loopback TCP and of loopback TLS, beside a plain TCP copy
// (and a plain TLS copy) of the same number of bytes measured in the same run.
//
// The stream's ends are in-memory: the client reads its local data from a source that hands
// out a prepared pattern, the accepting side "dials" a sink that counts what arrives. So the
// figures are those of the protocol and its tunnels, not of extra local sockets.
//
// Environment: LUMACORD_BENCH_BYTES (default 1 GiB), LUMACORD_BENCH_CSV (CSV output path),
// LUMACORD_BENCH_ONLY (run only the cases whose name contains this text, beside the TCP copy;
// for profiling one case).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mux/loopback_link.h"
#include "mux/session.h"
#include "net/tcp.h"
#include "util/task.h"

namespace lumacord::mux {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return p;
}

// Local side of the client's stream: `total` bytes of pattern, then end of stream.
class Source final : public net::Conn {
 public:
  explicit Source(std::uint64_t total) : left_(total), pattern_(pattern(1 << 16)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (closed_.fired()) return fail(ErrorKind::kClosed, "closed");
    std::size_t n = std::min<std::uint64_t>({buf.size(), left_, pattern_.size() - at_});
    std::memcpy(buf.data(), pattern_.data() + at_, n);
    at_ = (at_ + n) % pattern_.size();
    left_ -= n;
    return n;
  }
  Status write(std::span<const std::uint8_t>) override { return {}; }
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override { return {}; }
  void close() override { closed_.fire(); }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string localAddr() const override { return "source"; }
  std::string remoteAddr() const override { return "source"; }

 private:
  std::uint64_t left_;  // reader task only
  std::size_t at_ = 0;
  std::vector<std::uint8_t> pattern_;
  Event closed_;
};

// What the accepting side's target saw. Shared: the session destroys the connection itself
// as soon as the stream has finished.
struct SinkState {
  std::atomic<std::uint64_t> bytes{0};
  Event ended;
};

// The accepting side's target: counts bytes; its end of input ends its output too.
class Sink final : public net::Conn {
 public:
  explicit Sink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    state_->ended.wait();
    return 0;
  }
  Status write(std::span<const std::uint8_t> data) override {
    state_->bytes.fetch_add(data.size(), std::memory_order_relaxed);
    return {};
  }
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override {
    state_->ended.fire();
    return {};
  }
  void close() override { state_->ended.fire(); }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string localAddr() const override { return "sink"; }
  std::string remoteAddr() const override { return "sink"; }

 private:
  std::shared_ptr<SinkState> state_;
};

// CPU time of the whole process so far (all threads, user and system).
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double mbPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(d).count() / 1e6;
}

// Plain copy of `total` bytes through one loopback connection (TCP, or TLS over it).
double plainCopy(testing::Transport transport, std::uint64_t total) {
  testing::LoopbackLink link(transport);
  auto pair = link.rawPair();
  if (!pair) std::abort();
  auto& [sending, receiving] = *pair;
  auto sender = std::async(std::launch::async, [&, conn = sending.get()] {
    auto buf = pattern(1 << 16);
    for (std::uint64_t left = total; left > 0;) {
      std::size_t n = std::min<std::uint64_t>(left, buf.size());
      if (!conn->write({buf.data(), n})) std::abort();
      left -= n;
    }
    (void)conn->closeWrite();
  });
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t got = 0;
  auto start = Clock::now();
  for (;;) {
    auto n = receiving->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  auto took = Clock::now() - start;
  sender.get();
  if (got != total) std::abort();
  return mbPerSecond(total, took);
}

// One bulk stream over `tunnels` tunnels.
double muxStream(testing::Transport transport, int tunnels, std::uint64_t total) {
  SessionId id;
  id.fill(7);
  auto sink = std::make_shared<SinkState>();
  auto server =
      Session::NewSession(false, id, {.Dial = [sink](std::string_view) {
                            return Result<std::unique_ptr<net::Conn>>(std::make_unique<Sink>(sink));
                          }});
  auto client = Session::NewSession(true, id);
  testing::LoopbackLink link(transport);
  for (int i = 0; i < tunnels; ++i) {
    if (!link.connect(*client, *server, "lo#" + std::to_string(i))) std::abort();
  }
  auto start = Clock::now();
  if (!client->OpenStream("bench:sink", std::make_unique<Source>(total))) std::abort();
  sink->ended.wait();
  auto took = Clock::now() - start;
  if (sink->bytes != total) {
    std::fprintf(stderr, "sink got %llu of %llu bytes\n",
                 static_cast<unsigned long long>(sink->bytes.load()),
                 static_cast<unsigned long long>(total));
    std::abort();
  }
  client->Close();
  server->Close();
  return mbPerSecond(total, took);
}

int run() {
  ignoreSigpipe();
  std::uint64_t total = 1ull << 30;
  if (const char* b = std::getenv("LUMACORD_BENCH_BYTES")) total = std::strtoull(b, nullptr, 10);

  struct Row {
    std::string name;
    double mbps;
    double ratio;      // to the plain TCP copy
    double cpuPerGiB;  // CPU seconds of all threads per GiB carried
  };
  std::string only;
  if (const char* o = std::getenv("LUMACORD_BENCH_ONLY")) only = o;
  std::vector<Row> rows;
  double tcp = 0;
  auto measure = [&](const std::string& name, const std::function<double()>& run) {
    if (!rows.empty() && !only.empty() && name.find(only) == std::string::npos) return;
    double cpu = cpuSeconds();
    double v = run();
    cpu = cpuSeconds() - cpu;
    if (rows.empty()) tcp = v;
    rows.push_back({name, v, v / tcp, cpu / (static_cast<double>(total) / (1 << 30))});
  };
  // The TCP copy always runs first: every ratio is against it.
  measure("plain tcp copy", [&] { return plainCopy(testing::Transport::kTcp, total); });
  measure("plain tls copy", [&] { return plainCopy(testing::Transport::kTls, total); });
  for (auto transport : {testing::Transport::kTcp, testing::Transport::kTls}) {
    for (int n : {1, 2, 4}) {
      std::string name = std::string("mux ") + testing::transportName(transport) + " " +
                         std::to_string(n) + (n == 1 ? " tunnel" : " tunnels");
      measure(name, [&] { return muxStream(transport, n, total); });
    }
  }
  std::printf("%llu bytes per case\n", static_cast<unsigned long long>(total));
  std::printf("%-22s %10s %12s %12s\n", "case", "MB/s", "of tcp copy", "CPU s/GiB");
  for (const Row& r : rows) {
    std::printf("%-22s %10.0f %11.2fx %12.2f\n", r.name.c_str(), r.mbps, r.ratio, r.cpuPerGiB);
  }
  if (const char* path = std::getenv("LUMACORD_BENCH_CSV")) {
    std::ofstream csv(path);
    csv << "case,bytes,mb_per_s,ratio_to_tcp_copy,cpu_s_per_gib\n";
    for (const Row& r : rows) {
      csv << r.name << ',' << total << ',' << r.mbps << ',' << r.ratio << ',' << r.cpuPerGiB
          << '\n';
    }
  }
  return 0;
}

}  // namespace
}  // namespace lumacord::mux

int main() { return lumacord::mux::run(); }
