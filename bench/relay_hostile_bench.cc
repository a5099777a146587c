// The relay's memory under hostile authenticated clients, in two tables, each from a fresh
// relay. "all budgets": each client holds one session at every budget the relay keeps: 512
// streams from the relay's speed-test source whose data it never acknowledges (the send
// budget), payload for streams with a missing first frame (the held budget), and floods of
// pings (never read) and of resets for unknown ids. "one-byte frames": each client fills its
// session's held budget with one-byte frames behind missing first data frames, on 64 streams
// to the upload sink (the frames cost the relay far more than their byte). The relay's
// resident size and threads are read from /proc after 0, 1, 2, 4 and 8 such sessions (8 is
// the sessions one key may hold).
//
// Environment: LUMACORD_BENCH_CSV (CSV output path of the first table; the second goes beside
// it with "_one_byte" added to its name).
#include <thread>

#include "bench/bench_util.h"
#include "e2e/hostile_client.h"
#include "e2e/relay_process.h"
#include "mux/stream.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;

// Opens a session and drives it to every bound. Returns the tunnel (kept open: the session
// lives as long as it does), or nullptr.
std::unique_ptr<net::Conn> hostileSession(const core::ServerCfg& server, const std::string& addr,
                                          int n) {
  auto conn = testing::hostileTunnel(server, addr, testing::freshSessionId(),
                                     "127.0.5." + std::to_string(n + 1));
  if (!conn) {
    std::fprintf(stderr, "session %d: %s\n", n, conn.error().text.c_str());
    return nullptr;
  }
  net::Conn& c = **conn;
  auto ok = [&](Status st) {
    if (!st) std::fprintf(stderr, "session %d: %s\n", n, st.error().text.c_str());
    return st.has_value();
  };
  // 512 streams from the speed-test source: each reads until the session's send budget is
  // full; nothing is ever acknowledged.
  if (!ok(testing::sendFrames(c, 512, [](std::size_t i) {
        return testing::seq(static_cast<std::uint32_t>(2 * i + 1), 0, mux::kindOpen,
                            "lumacord:down");
      }))) {
    return nullptr;
  }
  // Payload behind a missing first data frame on the first 8 streams: held until the
  // stream's or the session's limit resets it.
  const std::string chunk(60000, 'h');
  if (!ok(testing::sendFrames(c, 8 * 70, [&](std::size_t i) {
        return testing::seq(static_cast<std::uint32_t>(2 * (i / 70) + 1),
                            static_cast<std::uint32_t>(i % 70 + 2), mux::kindData, chunk);
      }))) {
    return nullptr;
  }
  // Pings while nothing is read, and resets for ids the relay never saw.
  if (!ok(testing::sendFrames(c, 200000, [](std::size_t i) {
        return i % 2 ? mux::Frame{mux::framePing, 0, 0, i, {}}
                     : mux::Frame{mux::frameReset, 0, static_cast<std::uint32_t>(i + 5001), 0, {}};
      }))) {
    return nullptr;
  }
  if (!testing::relayCaughtUp(c, std::uint64_t{1} << 40)) {
    std::fprintf(stderr, "session %d: no pong\n", n);
    return nullptr;
  }
  return std::move(*conn);
}

// Fills the session's held budget with one-byte frames: 64 streams to the upload sink, each
// with as many one-byte frames behind its missing first data frame as a stream may hold (the
// session's budget resets the streams beyond it). Returns the tunnel, or nullptr.
std::unique_ptr<net::Conn> oneByteSession(const core::ServerCfg& server, const std::string& addr,
                                          int n) {
  auto conn = testing::hostileTunnel(server, addr, testing::freshSessionId(),
                                     "127.0.6." + std::to_string(n + 1));
  if (!conn) {
    std::fprintf(stderr, "session %d: %s\n", n, conn.error().text.c_str());
    return nullptr;
  }
  net::Conn& c = **conn;
  constexpr std::size_t kStreams = 64, kFrames = mux::kMaxHeldFrames - 8;
  Status st = testing::sendFrames(c, kStreams, [](std::size_t i) {
    return testing::seq(static_cast<std::uint32_t>(2 * i + 1), 0, mux::kindOpen, "lumacord:up");
  });
  if (st) {
    st = testing::sendFrames(c, kStreams * kFrames, [](std::size_t i) {
      return testing::seq(static_cast<std::uint32_t>(2 * (i / kFrames) + 1),
                          static_cast<std::uint32_t>(i % kFrames + 2), mux::kindData, "x");
    });
  }
  if (!st) {
    std::fprintf(stderr, "session %d: %s\n", n, st.error().text.c_str());
    return nullptr;
  }
  if (!testing::relayCaughtUp(c, std::uint64_t{1} << 40)) {
    std::fprintf(stderr, "session %d: no pong\n", n);
    return nullptr;
  }
  return std::move(*conn);
}

using SessionMaker =
    std::function<std::unique_ptr<net::Conn>(const core::ServerCfg&, const std::string&, int)>;

// The relay's resident size and threads after 0, 1, 2, 4 and 8 sessions that `make` drives,
// from a fresh relay; false when a session could not be made.
bool measure(const std::string& name, const SessionMaker& make, const std::string& csvName) {
  auto relay = testing::RelayProcess::start({.serveArgs = {}});
  if (!relay) return false;
  testing::InNetnsOf ns(relay->pid());
  if (!ns.ok()) return false;
  core::ServerCfg server;
  server.host = relay->code().host;
  server.port = relay->code().port;
  server.key = relay->code().key;
  server.pin = relay->code().pin;

  Table t{{"sessions", "rss_mib", "threads", "mib_per_session"}, {}};
  std::vector<std::unique_ptr<net::Conn>> held;
  long base = 0;
  for (int want : {0, 1, 2, 4, 8}) {
    while (static_cast<int>(held.size()) < want) {
      auto c = make(server, relay->address(), static_cast<int>(held.size()));
      if (!c) return false;
      held.push_back(std::move(c));
    }
    std::this_thread::sleep_for(2s);  // the streams' readers fill the send budget
    long rss = testing::procStatus(relay->pid(), "VmRSS");
    if (want == 0) base = rss;
    double per = want > 0 ? static_cast<double>(rss - base) / 1024 / want : 0;
    t.rows.push_back({std::to_string(want), num(static_cast<double>(rss) / 1024),
                      std::to_string(testing::procStatus(relay->pid(), "Threads")), num(per)});
  }
  std::printf("%s\n", name.c_str());
  t.print();
  t.writeCsv(csvName);
  return true;
}

int run() {
  const std::string csv = csvPath("bench/results/relay_hostile.csv");
  std::string oneByteCsv = csv;
  oneByteCsv.insert(csv.ends_with(".csv") ? csv.size() - 4 : csv.size(), "_one_byte");
  if (!measure("all budgets", hostileSession, csv)) return 1;
  if (!measure("one-byte frames behind gaps", oneByteSession, oneByteCsv)) return 1;
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
