// Pieces shared by the benchmarks of the bonded path: result tables (printed and written as
// CSV), time series of delivered bytes per link, gaps in a transfer, a link's capacity over
// time, a process that keeps a core busy, the core's resident size, and descriptor limits.
// A benchmark reports; it never decides whether anything passes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bonded_rig.h"
#include "e2e/bulk_origin.h"
#include "e2e/linkemu_process.h"
#include "e2e/netns.h"
#include "util/event.h"

namespace lumacord::bench {

// A table with named columns: printed aligned, written as CSV.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  void print() const;
  // Writes the CSV file; false when it cannot be written.
  bool writeCsv(const std::string& path) const;
};

// A number with `digits` digits after the point.
std::string num(double v, int digits = 1);

inline double mbit(std::uint64_t bytes, std::chrono::nanoseconds d) {
  return d.count() > 0
             ? static_cast<double>(bytes) * 8 / 1e6 / std::chrono::duration<double>(d).count()
             : 0;
}
inline double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}
inline double millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Environment settings of a benchmark, with the given default when unset or not a number.
std::uint64_t envNumber(const char* name, std::uint64_t fallback);
// The cases to run: LUMACORD_BENCH_CASES ("a,b") when set, else every one of `all`.
bool caseWanted(const std::string& name);

// The p-quantile (0..1) of the values; 0 for none.
double percentile(std::vector<double> v, double p);

// Where results go: LUMACORD_BENCH_CSV (set by scripts/bench) or `fallback`; related files
// (series) are named after it: path of "x.csv" with suffix "_s" is "x_s.csv".
std::string csvPath(const std::string& fallback);
std::string siblingPath(const std::string& csv, const std::string& suffix);

// Samples, every `period`, the bytes each emulated link has delivered in one direction
// (since the recorder started) and the bytes the client has received or sent, for a plot of
// delivered bytes over time per link.
class SeriesRecorder {
 public:
  using Sampler = std::function<std::map<std::string, testing::LinkBytes>()>;
  SeriesRecorder(testing::LinkEmuProcess& emu, bool down, const std::atomic<std::uint64_t>& client,
                 std::chrono::milliseconds period = std::chrono::milliseconds(100));
  // Links counted by `sample` (such as a rig's veth links).
  SeriesRecorder(Sampler sample, bool down, const std::atomic<std::uint64_t>& client,
                 std::chrono::milliseconds period = std::chrono::milliseconds(100));
  ~SeriesRecorder();  // stops sampling
  void stop();
  // Marks an instant (such as a fault) to be written into the series as a comment.
  void mark(const std::string& what);
  // Columns: t_s, one per link (MiB), client (MiB).
  bool writeCsv(const std::string& path) const;
  // The samples so far, in the same columns.
  std::vector<std::vector<double>> rows() const;

 private:
  void run();

  const Sampler sample_;
  const bool down_;
  const std::atomic<std::uint64_t>& client_;
  const std::chrono::milliseconds period_;
  const SteadyTime start_;
  Event stop_;
  std::thread thread_;
  mutable std::mutex mu_;  // guards the state below
  std::vector<std::string> links_;
  std::map<std::string, std::uint64_t> base_;
  std::vector<std::vector<double>> rows_;
  std::vector<std::string> marks_;
};

// Watches a byte counter until it reaches `total` and keeps the longest time it stood still
// (sampled every 2 ms), with when that began. The wait for the first byte is no gap.
class GapWatch {
 public:
  GapWatch(const std::atomic<std::uint64_t>& bytes, std::uint64_t total);
  ~GapWatch();
  // Stops watching; the results are final afterwards.
  void stop();
  std::chrono::nanoseconds longest() const { return longest_; }
  std::chrono::nanoseconds at() const { return at_; }  // since the watch began

 private:
  const std::atomic<std::uint64_t>& bytes_;
  Event stop_;
  std::thread thread_;
  std::chrono::nanoseconds longest_{0}, at_{0};  // written by the thread until stop()
};

// Mean capacity in Mbit/s from `from` to `to` of an emulated link given as a lumacord-linkemu
// link argument whose schedules (rate, flapping) started at `epoch`: its rate of each moment,
// none while flapped down. 0 for an unlimited or unreadable link.
double capacityMbit(const std::string& linkArg, SteadyTime epoch, SteadyTime from, SteadyTime to);

// Another process keeping one core busy for as long as this lives (a shell loop in a
// network namespace of its own).
class CpuBurner {
 public:
  CpuBurner();
  bool ok() const { return static_cast<bool>(proc_); }

 private:
  std::unique_ptr<testing::Process> proc_;
};

// The bonded path with its namespace joined by the calling thread (and so by every thread
// it starts from then on) and a bulk origin where the relay reaches it. Members end in
// reverse order.
struct BenchRig {
  std::unique_ptr<testing::BondedRig> rig;
  std::unique_ptr<testing::InNetnsOf> in;
  std::unique_ptr<testing::BulkOrigin> origin;
  BenchRig() = default;
  BenchRig(BenchRig&&) = default;
  ~BenchRig();
  // What a client asks the proxy to CONNECT to: the origin as the relay reaches it.
  std::string target() const;
  // The origin as reached over veth link `name`, bypassing the core (the link alone).
  std::string overVeth(const std::string& name) const;
};
// Ends the benchmark when the rig does not come up. With veth links, the origin lives in the
// relay's namespace.
BenchRig startRig(testing::BondedRigOptions opts);

// Keeps measurements clear of the core's automatic speed tests: at most one starts every
// 120 s and it runs about 21 s, so the next starts 99 s or more after the last ended. Before
// a measurement that might meet it (the last one ended 80 s ago or more; a round takes under
// 10 s), beforeRound() waits until it has run, or for at most `wait`: a test comes only
// when the links in use have changed, so it may not come at all (a benchmark that repeats a
// round a test mixed into waits less).
class SpeedTestDodger {
 public:
  // REQUIRES: the core's last speed test has just ended (a quiet rig).
  explicit SpeedTestDodger(testing::CoreProcess& core,
                           std::chrono::seconds wait = std::chrono::seconds(150));
  void beforeRound();

 private:
  testing::CoreProcess& core_;
  const std::chrono::seconds wait_;
  SteadyTime lastDone_;
};

// A single emulated link (named "best") from the rig's namespace to its origin: the same
// transfer over the best link alone. Ends the benchmark when it does not start.
std::unique_ptr<testing::LinkEmuProcess> startSingleLink(const BenchRig& r,
                                                         const std::string& linkArg);

// VmRSS of a process in KiB; 0 when unreadable.
long residentKiB(pid_t pid);

// Raises the soft limit of open descriptors to the hard limit (programs started afterwards
// inherit it). Returns the new soft limit.
long raiseDescriptorLimit();

// Prints what went wrong and ends the benchmark with status 1.
[[noreturn]] void die(const std::string& why);

// A bulk download over a connection of its own for as long as this lives. The constructor
// returns once 4 MiB have come (the links are filled); it ends the benchmark when the
// connection failed or nothing flows within 30 s.
class Bulk {
 public:
  explicit Bulk(Result<std::unique_ptr<net::TcpConn>> conn);
  ~Bulk();
  Bulk(const Bulk&) = delete;
  Bulk& operator=(const Bulk&) = delete;
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::unique_ptr<net::TcpConn> conn_;
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

}  // namespace lumacord::bench
