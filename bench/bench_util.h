// Pieces shared by the benchmarks of the bonded path: result tables (printed and written as
// CSV), time series of delivered bytes per link, the core's resident size, and descriptor
// limits. A benchmark reports; it never decides whether anything passes.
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

// Where results go: LUMACORD_BENCH_CSV (set by scripts/bench) or `fallback`; related files
// (series) are named after it: path of "x.csv" with suffix "_s" is "x_s.csv".
std::string csvPath(const std::string& fallback);
std::string siblingPath(const std::string& csv, const std::string& suffix);

// Samples, every `period`, the bytes each emulated link has delivered in one direction
// (since the recorder started) and the bytes the client has received or sent, for a plot of
// delivered bytes over time per link.
class SeriesRecorder {
 public:
  SeriesRecorder(testing::LinkEmuProcess& emu, bool down, const std::atomic<std::uint64_t>& client,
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

  testing::LinkEmuProcess& emu_;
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

// The bonded path with its namespace joined by the calling thread (and so by every thread
// it starts from then on) and a bulk origin in it. Members end in reverse order.
struct BenchRig {
  std::unique_ptr<testing::BondedRig> rig;
  std::unique_ptr<testing::InNetnsOf> in;
  std::unique_ptr<testing::BulkOrigin> origin;
  BenchRig() = default;
  BenchRig(BenchRig&&) = default;
  ~BenchRig();
};
// Ends the benchmark when the rig does not come up.
BenchRig startRig(testing::BondedRigOptions opts);

// VmRSS of a process in KiB; 0 when unreadable.
long residentKiB(pid_t pid);

// Raises the soft limit of open descriptors to the hard limit (programs started afterwards
// inherit it). Returns the new soft limit.
long raiseDescriptorLimit();

// Prints what went wrong and ends the benchmark with status 1.
[[noreturn]] void die(const std::string& why);

}  // namespace lumacord::bench
