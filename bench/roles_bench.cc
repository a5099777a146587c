// Link roles at work.
//
// backup: the three emulated links of bench_failover (a 40 Mbit/s at 20 ms, b 20 at 50 ms,
// c 10 at 100 ms) with c as a backup link ({"cmd":"role","link":"c","role":"backup"}).
// First bulk downloads through the core's proxy while a and b are up: the share of the
// bytes the emulator delivered over c (its tunnels' pings included). Then downloads in which
// a and b are both blackholed two seconds in (they stop forwarding, their connections stay
// open) and restored some seconds later: the longest gap at the client, how long after the
// restore a and b deliver again, and c's share of what arrived from 2 s after the restore to
// the end.
//
// metered: the laptop of tests/e2e/linux_laptop.sh (eth1, eth2, usb0 by tbf at 40, 20 and
// 10 Mbit/s, real kernel TCP), usb0 metered. Over an idle window (the tunnels' pings alone),
// a bulk download and a bulk upload of a known size through the core's proxy, each link's
// count of the core (month_bytes in "stats") against what the link's interface counted in
// the laptop (/proc/net/dev; the rig's veth links carry every segment as a frame), on two
// bases: the interface's bytes as they are (frames: Ethernet, IP and TCP headers, pure
// acknowledgements), the core's basis where the system gives it the counts of its TCP
// connections, and those bytes less one Ethernet + IPv4 + TCP header (with timestamps,
// 66 bytes) per packet the interface counted, which leaves the bytes the TCP segments
// carried: the basis of a core that counts what its sockets read and wrote. Packets the core
// did not make (its link probes' handshakes, ARP) carry no payload and so stay out of the
// second basis.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_MIB (transfer size,
// default 64), LUMACORD_BENCH_ROUNDS (rounds of each backup measurement, default 10),
// LUMACORD_BENCH_IDLE_S (the metered case's idle window before the transfers, default 30),
// LUMACORD_BENCH_CASES (only these of "backup-share,backup-failover,metered").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench_util.h"
#include "e2e/linux_laptop.h"
#include "util/file.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFaultAt = 2s;
constexpr auto kFaultFor = 5s;
// One Ethernet header, one IPv4 header and one TCP header with the timestamp option: what
// an interface counts of each TCP packet beyond the segment's bytes.
constexpr std::uint64_t kFrameHeader = 14 + 20 + 32;

// Sends a command to the core and waits for its answer event `ev`; ends the benchmark
// unless it says ok.
void command(testing::CoreProcess& core, const std::string& line, const std::string& ev) {
  size_t seen = core.events().size();
  core.send(line);
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    auto events = core.events();
    for (; seen < events.size(); ++seen) {
      if (events[seen].value("ev", "") != ev) continue;
      if (events[seen].value("ok", false)) return;
      die(line + " refused: " + events[seen].dump());
    }
    std::this_thread::sleep_for(20ms);
  }
  die(line + ": no answer");
}

// The link columns' bytes of a series row (between the time and the client column).
std::uint64_t linkMiBToBytes(double mib) { return static_cast<std::uint64_t>(mib * (1 << 20)); }

// Bytes each link delivered from the first sample at or after `from` s to the last sample.
std::vector<double> deliveredFrom(const std::vector<std::vector<double>>& rows, double from) {
  const std::vector<double>* start = nullptr;
  for (const auto& r : rows) {
    if (r[0] >= from) {
      start = &r;
      break;
    }
  }
  std::vector<double> out;
  if (!start) return out;
  for (size_t i = 1; i + 1 < rows.back().size(); ++i) out.push_back(rows.back()[i] - (*start)[i]);
  return out;
}

// When links a and b (columns 1 and 2) first delivered again after `from` s: seconds after
// `from`; negative when they did not.
double backAfter(const std::vector<std::vector<double>>& rows, double from) {
  const std::vector<double>* base = nullptr;
  for (const auto& r : rows) {
    if (r[0] < from) continue;
    if (!base) {
      base = &r;
      continue;
    }
    // More than a few pings' worth: data.
    if (r[1] + r[2] - (*base)[1] - (*base)[2] > 64.0 / 1024) return r[0] - from;
  }
  return -1;
}

void backupBench(std::uint64_t bytes, int rounds, Table& t, Table& summary) {
  BenchRig r =
      startRig({.links = {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms", "c,mbit=10,rtt=100ms"},
                .quiet = true});
  command(r.rig->core(), R"({"cmd":"role","link":"c","role":"backup"})", "role");
  std::this_thread::sleep_for(1s);  // the roles' next tick marks c as standing by
  SpeedTestDodger dodger(r.rig->core());
  auto download = [&](std::atomic<std::uint64_t>& progress) {
    auto conn = testing::connectVia(r.rig->proxy(), r.origin->address());
    if (!conn) die("proxy: " + conn.error().text);
    return testing::download(**conn, bytes, 41, {.limit = 180s, .progress = &progress});
  };

  if (caseWanted("backup-share")) {
    // Both directions: the core schedules what it sends (uploads), the relay what it sends
    // (downloads).
    for (bool down : {true, false}) {
      const std::string name = std::string("backup-share ") + (down ? "down" : "up");
      std::vector<double> shares;
      for (int round = 1; round <= rounds; ++round) {
        dodger.beforeRound();
        std::atomic<std::uint64_t> progress{0};
        SeriesRecorder rec(r.rig->emu(), down, progress);
        auto conn = testing::connectVia(r.rig->proxy(), r.origin->address());
        if (!conn) die("proxy: " + conn.error().text);
        testing::TransferOptions opts{.limit = 180s, .progress = &progress};
        auto result = down ? testing::download(**conn, bytes, 41, opts)
                           : testing::upload(**conn, bytes, 42, opts);
        std::this_thread::sleep_for(200ms);  // the last sample after the last byte
        rec.stop();
        auto d = deliveredFrom(rec.rows(), 0);
        double sum = d[0] + d[1] + d[2];
        double share = sum > 0 ? d[2] / sum * 100 : 0;
        shares.push_back(share);
        t.rows.push_back({name, std::to_string(round),
                          num(static_cast<double>(result.bytes) / (1 << 20), 1),
                          num(seconds(result.took), 2), num(mbit(result.bytes, result.took), 1),
                          num(d[0], 2) + "/" + num(d[1], 2) + "/" + num(d[2], 4),
                          std::to_string(linkMiBToBytes(d[2])), num(share, 4), "-", "-", "-",
                          result.exact ? "yes" : "NO: " + result.error});
      }
      summary.rows.push_back({name, std::to_string(rounds),
                              "c's share max " +
                                  num(*std::max_element(shares.begin(), shares.end()), 4) +
                                  " % (goal under 0.1 %)"});
    }
  }

  if (caseWanted("backup-failover")) {
    std::vector<double> gaps, backs, after;
    int over1s = 0;
    for (int round = 1; round <= rounds; ++round) {
      dodger.beforeRound();
      std::atomic<std::uint64_t> progress{0};
      SeriesRecorder rec(r.rig->emu(), true, progress);
      GapWatch gap(progress, bytes);
      const auto start = Clock::now();
      std::thread fault([&] {
        std::this_thread::sleep_until(start + kFaultAt);
        rec.mark("blackhole a b");
        r.rig->emu().command("blackhole a");
        r.rig->emu().command("blackhole b");
        std::this_thread::sleep_until(start + kFaultAt + kFaultFor);
        rec.mark("restore a b");
        r.rig->emu().command("restore a");
        r.rig->emu().command("restore b");
      });
      auto result = download(progress);
      fault.join();
      std::this_thread::sleep_for(200ms);
      gap.stop();
      rec.stop();
      if (round == 1) {
        rec.writeCsv(siblingPath(csvPath("bench/results/roles.csv"), "backup_failover_series"));
      }
      auto rows = rec.rows();
      const double restoredAt = seconds(kFaultAt + kFaultFor);
      double back = backAfter(rows, restoredAt);
      auto d = deliveredFrom(rows, restoredAt + 2);
      double sum = d.empty() ? 0 : d[0] + d[1] + d[2];
      double cAfter = sum > 0 ? d[2] / sum * 100 : -1;
      gaps.push_back(millis(gap.longest()));
      backs.push_back(back);
      after.push_back(cAfter);
      over1s += gap.longest() > 1s ? 1 : 0;
      auto whole = deliveredFrom(rows, 0);
      t.rows.push_back({"backup-failover", std::to_string(round),
                        num(static_cast<double>(result.bytes) / (1 << 20), 1),
                        num(seconds(result.took), 2), num(mbit(result.bytes, result.took), 1),
                        num(whole[0], 2) + "/" + num(whole[1], 2) + "/" + num(whole[2], 2), "-",
                        "-", num(millis(gap.longest()), 0), back < 0 ? "never" : num(back, 2),
                        cAfter < 0 ? "-" : num(cAfter, 3),
                        result.exact ? "yes" : "NO: " + result.error});
      if (!r.rig->waitTunnels(r.rig->expectedTunnels(), 40s)) die("a and b did not come back");
    }
    summary.rows.push_back({"backup-failover", std::to_string(rounds),
                            "longest gap max " +
                                num(*std::max_element(gaps.begin(), gaps.end()), 0) + " ms, p50 " +
                                num(percentile(gaps, 0.5), 0) + " ms, over 1 s in " +
                                std::to_string(over1s) + "; a and b back after the restore max " +
                                num(*std::max_element(backs.begin(), backs.end()), 2) +
                                " s; c's share from 2 s " + "after the restore max " +
                                num(*std::max_element(after.begin(), after.end()), 3) + " %"});
  }
}

// Bytes and packets (received + sent) of the laptop's interfaces, from /proc/net/dev in its
// namespace.
struct IfCount {
  std::uint64_t bytes = 0, packets = 0;
};
std::map<std::string, IfCount> interfaceCounts(const std::string& ns) {
  std::map<std::string, IfCount> out;
  testing::InNamedNetns in(ns);
  if (!in.ok()) die("cannot enter " + ns);
  auto text = readFile("/proc/thread-self/net/dev");
  if (!text) die("cannot read /proc/net/dev in " + ns);
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream f(line.substr(colon + 1));
    // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes packets ...
    std::uint64_t v[10] = {};
    for (auto& x : v) f >> x;
    out[name] = {v[0] + v[8], v[1] + v[9]};
  }
  return out;
}

// The core's month_bytes of each link from the first "stats" event it sends from now on.
std::map<std::string, std::int64_t> coreCounts(testing::CoreProcess& core) {
  size_t seen = core.events().size();
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    auto events = core.events();
    for (; seen < events.size(); ++seen) {
      if (events[seen].value("ev", "") != "stats") continue;
      std::map<std::string, std::int64_t> out;
      for (const auto& l : events[seen]["links"]) {
        out[l["name"]] = l.value("month_bytes", std::int64_t{0});
      }
      return out;
    }
    std::this_thread::sleep_for(5ms);
  }
  die("no stats event");
}

void meteredBench(std::uint64_t bytes, std::uint64_t idleSeconds, Table& m) {
  if (auto why = testing::LinuxLaptop::unavailable(); !why.empty()) {
    std::printf("metered skipped: %s\n", why.c_str());
    return;
  }
  auto laptop = testing::LinuxLaptop::start();
  if (!laptop) die("the laptop did not come up");
  if (!laptop->boostOn()) die("the boost did not switch on: " + laptop->boostRefusal());
  command(laptop->core(), R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":1000000})",
          "role");
  // The first automatic speed test (about 10 s after the tunnels came up, 21 s) stays out
  // of the windows.
  for (;;) {
    auto speed = laptop->core().waitEvent("speed", 120s);
    if (!speed) die("the automatic speed test did not finish");
    if ((*speed)["phase"] == "done") break;
  }
  std::this_thread::sleep_for(2s);
  // Windows: idle (the tunnels' pings alone), a download, an upload.
  for (const char* window : {"idle", "download", "upload"}) {
    const std::string w = window;
    const bool idle = w == "idle";
    // A snapshot right after a stats event: the core's count is at most one tick (250 ms)
    // older than the interface's, a few pings' worth.
    auto core0 = coreCounts(laptop->core());
    auto if0 = interfaceCounts(laptop->laptopNs());
    const auto start = Clock::now();
    testing::TransferResult result;
    if (idle) {
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    } else {
      testing::InNamedNetns in(laptop->laptopNs());
      auto conn = testing::connectVia(laptop->proxy(), laptop->origin().address());
      if (!conn) die("proxy: " + conn.error().text);
      testing::TransferOptions opts{.limit = 300s};
      result = w == "download" ? testing::download(**conn, bytes, 43, opts)
                               : testing::upload(**conn, bytes, 44, opts);
      std::this_thread::sleep_for(2s);  // the last acknowledgements, the next tick
    }
    auto core1 = coreCounts(laptop->core());
    auto if1 = interfaceCounts(laptop->laptopNs());
    const double span = seconds(Clock::now() - start);
    std::int64_t coreAll = 0;
    for (const auto& l : testing::kLaptopLinks) {
      std::int64_t c = core1[l.name] - core0[l.name];
      coreAll += c;
      std::uint64_t ib = if1[l.name].bytes - if0[l.name].bytes;
      std::uint64_t ip = if1[l.name].packets - if0[l.name].packets;
      std::uint64_t payload = ib - std::min(ib, ip * kFrameHeader);
      auto diff = [&](std::uint64_t basis) {
        return basis ? num((static_cast<double>(c) / static_cast<double>(basis) - 1) * 100, 2)
                     : std::string("-");
      };
      m.rows.push_back({w, l.name,
                        idle ? "-" : num(static_cast<double>(result.bytes) / (1 << 20), 1),
                        num(span, 1), std::to_string(c), std::to_string(ib), std::to_string(ip),
                        diff(ib), std::to_string(payload), diff(payload),
                        idle ? num(static_cast<double>(c) / span, 0) + " / " +
                                   num(static_cast<double>(ib) / span, 0) + " B/s"
                             : (result.exact ? "yes" : "NO: " + result.error)});
    }
    if (!idle) {
      m.rows.push_back(
          {w, "all three", num(static_cast<double>(result.bytes) / (1 << 20), 1), num(span, 1),
           std::to_string(coreAll), "-", "-", "-", "-",
           "core / transfer " + num(static_cast<double>(coreAll) / static_cast<double>(bytes), 4),
           "-"});
    }
  }
  // What the state file holds at the end (written at most every 10 s and at exit).
  laptop->core().stop();
  if (auto text = readFile(laptop->core().dir() + "/usage.json")) {
    std::printf("usage.json at exit: %s\n", text->c_str());
  }
}

int run() {
  ignoreSigpipe();
  const std::uint64_t bytes = envNumber("LUMACORD_BENCH_MIB", 64) << 20;
  const int rounds =
      static_cast<int>(std::max<std::uint64_t>(1, envNumber("LUMACORD_BENCH_ROUNDS", 10)));
  const std::string csv = csvPath("bench/results/roles.csv");
  Table t{{"case", "round", "MiB", "s", "Mbit/s", "delivered MiB a/b/c", "c bytes", "c share %",
           "longest gap ms", "a+b back after restore s", "c share after restore+2s %", "exact"}};
  Table summary{{"case", "rounds", "result"}};
  if (caseWanted("backup-share") || caseWanted("backup-failover")) {
    backupBench(bytes, rounds, t, summary);
    t.print();
    t.writeCsv(csv);
    std::printf("\n");
    summary.print();
    summary.writeCsv(siblingPath(csv, "summary"));
  }
  if (caseWanted("metered")) {
    Table m{{"window", "link", "MiB", "s", "core bytes", "interface bytes", "interface packets",
             "core vs frames %", "interface less 66 B/packet", "core vs payload %",
             "exact (idle: core / interface per s)"}};
    meteredBench(bytes, envNumber("LUMACORD_BENCH_IDLE_S", 30), m);
    std::printf("\n");
    m.print();
    m.writeCsv(siblingPath(csv, "metered"));
  }
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
