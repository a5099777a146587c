#include "core/speed/direct_test.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/links/dial.h"
#include "core/state/event_writer.h"
#include "net/tcp.h"
#include "util/random.h"
#include "util/task.h"

namespace lumacord::core {
namespace {

// What a phase's workers share with its measuring loop; kept alive by every worker, so the
// loop can return while transfers still wind down.
struct PhaseRun {
  explicit PhaseRun(size_t entries) : counts(entries) {}
  Event stop;
  std::vector<std::atomic<std::uint64_t>> counts;  // bytes moved per entry
};

std::string keyOf(size_t entry) { return std::to_string(entry); }

double millisWithMicros(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000;
}

// Download worker: 200 answers are counted piece by piece until the stop signal; a missing
// answer is retried after noResponseWait, any other status after badStatusWait.
void downloadLoop(SpeedClient& client, const DirectOptions& o, const Event& stop,
                  const ByteFn& add) {
  while (!stop.fired()) {
    long status = client.download(o.downloadBytes, stop, add);
    if (status == 0) {
      stop.waitFor(o.noResponseWait);
    } else if (status != 200) {
      stop.waitFor(o.badStatusWait);
    }
  }
}

// Upload worker: one random block per worker, sent again and again as the body of each
// request. A refusing answer (outside 2xx) waits like a refused download: answered at once,
// it would otherwise become a loop of back-to-back connections to the service.
void uploadLoop(SpeedClient& client, const DirectOptions& o, const Event& stop, const ByteFn& add) {
  const Bytes block = randomBytes(SpeedClient::kPieceBytes);
  while (!stop.fired()) {
    long status = client.upload(block, o.uploadBytes, stop, add);
    if (status == 0) {
      stop.waitFor(o.noResponseWait);
    } else if (status < 200 || status > 299) {
      stop.waitFor(o.badStatusWait);
    }
  }
}

}  // namespace

void WorkerGroup::add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void WorkerGroup::done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

bool WorkerGroup::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::vector<LinkInfo> directEntries(bool testMode, std::vector<LinkInfo> active) {
  if (testMode || active.empty()) return {LinkInfo{"", kUnboundLabel, "", 0, false}};
  return active;
}

std::vector<double> parallelHTTP(std::string_view phase, size_t entries, const Worker& worker,
                                 const ParallelOptions& opts, EventWriter& out) {
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  auto run = std::make_shared<PhaseRun>(entries);
  for (size_t i = 0; i < entries; ++i) {
    for (int w = 0; w < opts.workersPerEntry; ++w) {
      if (opts.workers) opts.workers->add();
      startTask("speed-test worker", [run, worker, i, group = opts.workers] {
        struct Done {
          WorkerGroup* g;
          ~Done() {
            if (g) g->done();
          }
        } done{group.get()};
        // The task's own reference keeps the run alive for the callback.
        worker(i, run->stop, [r = run.get(), i](std::uint64_t n) {
          r->counts[i].fetch_add(n, std::memory_order_relaxed);
        });
      });
    }
  }

  PhaseMeter meter(opts.timing);
  const SteadyTime start = clock.now();
  // The loop ends on the same reading of the clock that the last event reports, so the
  // phase's last event always says 1 however late a step wakes.
  for (Clock::Duration elapsed{}; elapsed < opts.timing.full;) {
    clock.sleepFor(opts.timing.step);
    ByteCounts counts;
    for (size_t i = 0; i < entries; ++i) {
      counts[keyOf(i)] = run->counts[i].load(std::memory_order_relaxed);
    }
    elapsed = clock.now() - start;
    double total = meter.sample(elapsed, counts);
    emitProgress(out, phase, total, meter.pct(elapsed));
  }
  run->stop.fire();

  std::vector<double> rates(entries, 0.0);
  for (size_t i = 0; i < entries; ++i) {
    if (auto it = meter.rates().find(keyOf(i)); it != meter.rates().end()) rates[i] = it->second;
  }
  return rates;
}

double pingEntry(const LinkInfo& entry, const std::string& address, const DirectOptions& opts) {
  net::DialOptions dial;
  dial.network = net::Network::kTcp4;
  dial.timeout = opts.pingTimeout;
  dial.keepAlive = std::chrono::seconds(0);
  if (!entry.name.empty()) dial.control = bindControl(entry);
  double best = 0;
  for (int i = 0; i < opts.pingAttempts; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = net::dialTcp(address, dial);
    if (!conn) continue;
    (*conn)->close();
    double ms = millisWithMicros(std::chrono::steady_clock::now() - t0);
    if (best == 0 || ms < best) best = ms;
  }
  return best;
}

namespace {

// What entry i's transfers moved, as its test tally counted them.
DataUse useOf(const net::ByteTally& t) {
  return {t.rx.load(std::memory_order_relaxed), t.tx.load(std::memory_order_relaxed)};
}

}  // namespace

TestResult directTest(const std::vector<LinkInfo>& entries, const DirectOptions& opts,
                      EventWriter& out) {
  emitProgress(out, "ping", 0, 0);

  std::vector<double> pings(entries.size(), 0.0);
  if (auto address = pingAddress(opts.service.baseUrl)) {
    std::vector<std::thread> pingers;
    for (size_t i = 0; i < entries.size(); ++i) {
      pingers.emplace_back([&, i] { pings[i] = pingEntry(entries[i], *address, opts); });
    }
    for (auto& t : pingers) t.join();
  }

  // One client per entry for both phases; the workers share its ownership.
  std::vector<std::shared_ptr<SpeedClient>> clients;
  std::vector<std::shared_ptr<net::ByteTally>> used;
  for (const auto& e : entries) {
    SpeedClientOptions c{opts.service, std::nullopt, opts.connectTimeout};
    if (!e.name.empty()) {
      c.link = e;
      if (opts.tallyFor) c.tally = opts.tallyFor(e.name);
    }
    c.testTally = used.emplace_back(std::make_shared<net::ByteTally>());
    clients.push_back(std::make_shared<SpeedClient>(std::move(c)));
  }
  auto worker = [&clients, &opts](auto loop) -> Worker {
    return [clients, opts, loop](size_t i, const Event& stop, const ByteFn& add) {
      loop(*clients[i], opts, stop, add);
    };
  };
  ParallelOptions phase = opts.phase;
  phase.workers = std::make_shared<WorkerGroup>();
  std::vector<double> down =
      parallelHTTP("down", entries.size(), worker(&downloadLoop), phase, out);
  std::vector<double> up = parallelHTTP("up", entries.size(), worker(&uploadLoop), phase, out);
  // A transfer counts what it moved when it ends.
  (void)phase.workers->waitIdle(opts.windDown);

  TestResult r;
  r.used = DataUse{};
  std::vector<LinkResult> links;
  for (size_t i = 0; i < entries.size(); ++i) {
    r.down += down[i];
    r.up += up[i];
    if (pings[i] > 0 && (r.ping == 0 || pings[i] < r.ping)) r.ping = pings[i];
    const DataUse u = useOf(*used[i]);
    r.used->down += u.down;
    r.used->up += u.up;
    if (!entries[i].name.empty()) {
      links.push_back({entries[i].name, entries[i].label, down[i], up[i], pings[i], u});
    }
  }
  if (!links.empty()) r.links = std::move(links);
  return r;
}

}  // namespace lumacord::core
