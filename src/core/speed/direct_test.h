// The direct speed test: every link measured by itself against the public speed-test service
// (ping, then download and upload with parallel HTTPS transfers), all links at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/link_info.h"
#include "core/speed/phase_meter.h"
#include "core/speed/speed_client.h"
#include "core/state/result_store.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::core {

class EventWriter;

inline constexpr const char* kUnboundLabel = "Standard";

// The entries to measure: the active links in their order; in test mode (whose links are not
// real interfaces) or without any active link, one unbound entry instead (empty name, label
// "Standard") that uses the system's default route.
std::vector<LinkInfo> directEntries(bool testMode, std::vector<LinkInfo> active);

// Moves data for entry `entry` until `stop` fires, passing every amount to `add` (which is
// safe from any thread).
using Worker = std::function<void(size_t entry, const Event& stop, const ByteFn& add)>;

// The workers of a test that have not returned yet, so that the test can wait for its
// transfers to wind down: what they moved is counted when each transfer ends. Thread-safe.
class WorkerGroup {
 public:
  void add();   // before a worker starts
  void done();  // when it has returned
  // Waits until no worker runs, at most `limit`; whether none runs.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

struct ParallelOptions {
  PhaseTiming timing;  // timing.full is the length of the phase
  int workersPerEntry = 3;
  Clock* clock = nullptr;  // the measuring loop's time; null: the system clock
  // Where the phase's workers are counted; null: not counted.
  std::shared_ptr<WorkerGroup> workers;
};

// One transfer phase: starts workersPerEntry workers per entry, samples the entries' byte
// counters every step, emits a progress event per sample, and after timing.full fires the
// workers' stop signal without waiting for them (they own what they use and wind down on
// their own). Returns each entry's rate in Mbit/s since the mark, 0 for an entry when no such
// rate was measured.
std::vector<double> parallelHTTP(std::string_view phase, size_t entries, const Worker& worker,
                                 const ParallelOptions& opts, EventWriter& out);

struct DirectOptions {
  SpeedService service;
  ParallelOptions phase;
  // Ping: connect attempts per entry and the limit of each.
  int pingAttempts = 3;
  std::chrono::milliseconds pingTimeout{4000};
  std::chrono::milliseconds connectTimeout{6000};  // transfers of bound entries
  // Waits before a worker tries again: after no response, after a status other than 200.
  std::chrono::milliseconds noResponseWait{300};
  std::chrono::milliseconds badStatusWait{1000};
  std::uint64_t downloadBytes = 50'000'000;  // asked for per download request
  std::uint64_t uploadBytes = 8 << 20;       // sent per upload request
  // Where a link's transfers count their bytes (metered links); null: not counted.
  std::function<std::shared_ptr<net::ByteTally>(const std::string& link)> tallyFor;
  // After the upload phase, the data use is read once every transfer has ended, or after
  // this long (a transfer ends within about a second of its phase's end).
  std::chrono::milliseconds windDown{5000};
};

// Round-trip time of one entry: the smallest of pingAttempts timed TCP connects over IPv4 to
// `address` (bound to the entry's link; unbound for the unbound entry), name resolution
// included, in milliseconds with microsecond resolution; 0 when none succeeded.
double pingEntry(const LinkInfo& entry, const std::string& address, const DirectOptions& opts);

// The whole direct test over `entries` (see directEntries). Emits the "ping" event and the
// progress of both phases. Cannot fail: dead links end with rate 0 and ping 0. Counts what
// the transfers moved (HTTP heads and bodies, each way), per link and in all. "at" and
// "auto" are left for the caller.
TestResult directTest(const std::vector<LinkInfo>& entries, const DirectOptions& opts,
                      EventWriter& out);

}  // namespace lumacord::core
