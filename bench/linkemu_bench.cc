// The link emulator alone: does each emulated link deliver its configured rate, in each
// direction and shared by two connections, and add its configured round trip? Everything
// runs in a network namespace of this benchmark's own: the emulator, an origin server behind
// it and the client.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_SECONDS (per
// measurement, default 4).
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "e2e/bulk_origin.h"
#include "e2e/linkemu_process.h"
#include "e2e/netns.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LinkEmuProcess;

struct LinkCase {
  std::string name;
  double mbit;
  int rttMs;
};

// Median of round trips of one byte over an idle connection through the link.
double idleRttMs(const std::string& addr) {
  auto c = net::dialTcp(addr);
  if (!c || !net::writeString(**c, "echo\n")) die("echo connection to " + addr);
  std::vector<double> ms;
  for (int i = 0; i < 11; ++i) {
    std::uint8_t b = 'x';
    auto t = Clock::now();
    if (!(*c)->write({&b, 1}) || !net::readFull(**c, {&b, 1})) die("echo through " + addr);
    ms.push_back(millis(Clock::now() - t));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Receiving rate of `conns` parallel downloads through the link, from the first byte to the
// last, so that connection set-up and the round trip do not count.
double downMbit(const std::string& addr, double rate, std::chrono::seconds secs, int conns) {
  auto bytes = static_cast<std::uint64_t>(rate * 1e6 / 8 * seconds(secs) / conns);
  std::vector<std::thread> ts;
  std::vector<Clock::time_point> first(conns), last(conns);
  std::vector<std::uint64_t> got(conns);
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      auto c = net::dialTcp(addr);
      if (!c || !net::writeString(**c, "get " + std::to_string(bytes) + " 1\n")) die("download");
      std::vector<std::uint8_t> buf(1 << 16);
      std::uint64_t firstChunk = 0;
      for (;;) {
        auto n = (*c)->read(buf);
        if (!n || *n == 0) break;
        if (got[i] == 0) {
          first[i] = Clock::now();
          firstChunk = *n;
        }
        got[i] += *n;
        last[i] = Clock::now();
      }
      got[i] -= firstChunk;  // it arrived at the first instant, not during the interval
    });
  }
  for (auto& t : ts) t.join();
  std::uint64_t total = 0;
  for (auto g : got) total += g;
  return mbit(total, *std::max_element(last.begin(), last.end()) -
                         *std::min_element(first.begin(), first.end()));
}

// Sending rate of one upload through the link: all bytes, from the first write until the
// origin's answer, less one round trip (the end of the stream going out, the answer coming
// back).
double upMbit(const std::string& addr, double rate, std::chrono::seconds secs, double rttMs) {
  auto bytes = static_cast<std::uint64_t>(rate * 1e6 / 8 * seconds(secs));
  auto c = net::dialTcp(addr);
  if (!c) die("upload");
  auto r = testing::upload(**c, bytes, 2);
  if (!r.exact) die("upload through " + addr + ": " + r.error);
  return mbit(bytes, r.took - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::duration<double, std::milli>(rttMs)));
}

int run() {
  ignoreSigpipe();
  std::chrono::seconds secs{4};
  if (const char* s = std::getenv("LUMACORD_BENCH_SECONDS"))
    secs = std::chrono::seconds(std::atoi(s));
  const std::vector<LinkCase> cases = {
      {"5M-5ms", 5, 5},     {"10M-100ms", 10, 100}, {"20M-50ms", 20, 50},
      {"40M-20ms", 40, 20}, {"50M-40ms", 50, 40},   {"100M-10ms", 100, 10},
  };
  auto holder = testing::namespaceHolder();
  if (!holder) die("no network namespace");
  testing::InNetnsOf in(holder->pid());  // every thread from here on lives there
  if (!in.ok()) die("cannot enter the namespace");
  testing::BulkOrigin origin;
  std::vector<std::string> linkArgs;
  for (const auto& c : cases) {
    linkArgs.push_back(c.name + ",mbit=" + num(c.mbit, 0) + ",rtt=" + std::to_string(c.rttMs) +
                       "ms");
  }
  auto emu = LinkEmuProcess::start(
      {origin.address(), linkArgs, {}, testing::joinNetnsWrap(holder->pid())});
  if (!emu) die("lumacord-linkemu did not start");

  Table t{{"link", "set Mbit/s", "down Mbit/s", "down err %", "up Mbit/s", "up err %",
           "2 conns Mbit/s", "2 conns err %", "set RTT ms", "RTT ms"}};
  for (const auto& c : cases) {
    std::string addr = emu->address(c.name);
    double rtt = idleRttMs(addr);
    double down = downMbit(addr, c.mbit, secs, 1);
    double up = upMbit(addr, c.mbit, secs, rtt);
    double two = downMbit(addr, c.mbit, secs, 2);
    auto err = [&](double v) { return num((v / c.mbit - 1) * 100, 1); };
    t.rows.push_back({c.name, num(c.mbit, 0), num(down, 2), err(down), num(up, 2), err(up),
                      num(two, 2), err(two), std::to_string(c.rttMs), num(rtt, 1)});
  }
  t.print();
  t.writeCsv(csvPath("bench/results/linkemu.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
