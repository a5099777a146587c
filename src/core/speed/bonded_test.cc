/*
 * Runs a download and then an upload over one session and judges both by the tunnels' payload
 * counters, not by the bytes the streams read or write. Each phase puts its stream in a separate
 * task while the calling thread samples the counters until that task signals its end. A snapshot
 * taken in a phase feeds two counters: one that lives for the phase and gives the rates, and one
 * that spans both phases and gives the data use. After the upload a drain keeps sampling, and only
 * then are rates, use, pings and labels joined by link name into the result.
 */
#include "core/speed/bonded_test.h"

#include <algorithm>
#include <set>

#include "core/state/event_writer.h"
#include "net/mem_pipe.h"
#include "util/random.h"
#include "util/task.h"

namespace lumacord::core {
namespace {

// Also the size of the download's read buffer.
constexpr size_t kUploadBlock = 64 * 1024;

const ByteCounts& side(const TunnelBytes& b, Direction dir) {
  return dir == Direction::kDown ? b.rx : b.tx;
}

// Zero or less stands for "not measured" and loses to a real value: (0, 12) gives 12, (8, 12)
// gives 8, (0, 0) stays 0.
double positiveMin(double a, double b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

// The smallest positive MinRTT of each link's tunnels, in milliseconds with microsecond
// resolution; links without one are missing.
RateMap linkPings(const std::vector<mux::TunnelStat>& stats) {
  RateMap pings;
  for (const auto& t : stats) {
    if (t.MinRTT.count() <= 0) continue;
    // Going through microseconds keeps the fraction: 12,345 µs becomes 12.345 ms, where a cast to
    // whole milliseconds would give 12.
    double ms = static_cast<double>(
                    std::chrono::duration_cast<std::chrono::microseconds>(t.MinRTT).count()) /
                1000;
    // A new link starts at 0 here, which positiveMin takes as missing, so the first tunnel's value
    // is stored unchanged.
    double& p = pings[std::string(linkOfTunnel(t.Name))];
    p = positiveMin(p, ms);
  }
  return pings;
}

// Waits until no tunnel has data in flight (what the upload left queued has gone out and been
// acknowledged), at most `limit`, sampling the use as it goes; one last sample at the end.
void drain(mux::Session& s, std::chrono::milliseconds limit, Clock& clock, UseCounter& use) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const SteadyTime end = clock.now() + limit;
  for (;;) {
    auto stats = s.Stats();
    // Counted before the exit checks, so the snapshot that ends the wait is included too.
    use.update(tunnelBytes(stats));
    // True for an empty list as well: with no tunnels left the wait ends at once.
    bool idle = std::all_of(stats.begin(), stats.end(),
                            [](const mux::TunnelStat& t) { return t.Inflight == 0; });
    if (idle || clock.now() >= end || !clock.sleepFor(kPoll)) return;
  }
}

double valueOr0(const RateMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::string_view linkOfTunnel(std::string_view tunnelName) {
  // Without a "#", find returns npos and substr keeps the whole name; "wifi#2" gives "wifi".
  return tunnelName.substr(0, tunnelName.find('#'));
}

TunnelBytes tunnelBytes(const std::vector<mux::TunnelStat>& stats) {
  TunnelBytes b;
  for (const auto& t : stats) {
    std::string link(linkOfTunnel(t.Name));
    // Tunnels of one link add up: "eth0#1" with 100 bytes and "eth0#2" with 50 give 150 under
    // "eth0".
    b.rx[link] += t.RxPayload;
    b.tx[link] += t.TxPayload;
  }
  return b;
}

std::string labelOf(const std::vector<LinkInfo>& linkList, const std::string& name) {
  for (const auto& l : linkList) {
    if (l.name == name) return l.label;
  }
  return name;
}

// With a base of 100, the sums 150, 30 and 80 return 50, 50 and 100: the drop adds nothing, and
// growth then resumes from 30.
ByteCounts GrowthCounter::update(const ByteCounts& now) {
  ByteCounts out;
  for (const auto& [link, n] : now) {
    auto prev = prev_.find(link);
    // A link missing from the previous snapshot counts from 0, so its whole sum is growth.
    std::uint64_t before = prev == prev_.end() ? 0 : prev->second;
    std::uint64_t& grown = grown_[link];
    if (n > before) grown += n - before;
    out[link] = grown;
  }
  // Replaced even when a sum shrank, or later growth would be hidden until it passed the old peak.
  // A link absent from `now` leaves prev_ but keeps its total in grown_.
  prev_ = now;
  return out;
}

std::map<std::string, DataUse> UseCounter::perLink() const {
  std::map<std::string, DataUse> out;
  for (const auto& [link, n] : rx_.grown()) {
    if (n > 0) out[link].down = n;
  }
  for (const auto& [link, n] : tx_.grown()) {
    if (n > 0) out[link].up = n;
  }
  return out;
}

TunnelRates measureTunnels(std::string_view phase, std::function<void()> stream, Direction dir,
                           const StatsFn& stats, const PhaseTiming& timing, Clock& clock,
                           EventWriter& out, UseCounter* use) {
  // Shared with the task, because the loop below may see the event and return while the task is
  // still inside fire().
  auto done = std::make_shared<Event>();
  startTask("speed-test stream", [stream = std::move(stream), done] {
    stream();
    done->fire();
  });

  const SteadyTime start = clock.now();
  auto snapshot = [&] {
    TunnelBytes b = tunnelBytes(stats());
    if (use) use->update(b);
    return b;
  };
  GrowthCounter growth(side(snapshot(), dir));
  PhaseMeter meter(timing);
  // A ticker: samples at whole steps after the start; steps missed by a slow sample are
  // skipped, not made up for in a burst.
  for (std::int64_t k = 1; clock.sleepUntil(start + k * timing.step, done.get());) {
    ByteCounts grown = growth.update(side(snapshot(), dir));
    const Clock::Duration elapsed = clock.now() - start;
    double total = meter.sample(elapsed, grown);
    emitProgress(out, phase, total, meter.pct(elapsed));
    // With a 100 ms step, a first sample that finishes at 350 ms gives max(2, 3 + 1) = 4, so the
    // next one is due at 400 ms. The max keeps k moving forward in any case.
    k = std::max(k + 1, (clock.now() - start) / timing.step + 1);
  }
  // Taken after the stream has ended, to catch what moved since the last tick. It reaches `use` in
  // any case, but the rates only through the fallback below.
  ByteCounts grown = growth.update(side(snapshot(), dir));
  // The total is 0 when no sample got far enough past the mark, and also when nothing moved after
  // it. Both cases fall back to the average since the start.
  if (meter.measuredTotal() == 0) meter.wholePhase(clock.now() - start, grown);
  return {meter.rates(), meter.measuredTotal()};
}

void downloadStream(mux::Session& session, std::chrono::milliseconds deadline) {
  auto [local, app] = net::memPipe();
  if (!session.OpenStream("lumacord:down", std::move(local))) return;
  // Set once for the whole loop, not renewed per read, so a steady flow of data cannot extend the
  // phase.
  app->setReadDeadline(net::deadlineIn(deadline));
  std::vector<std::uint8_t> buf(kUploadBlock);
  for (;;) {
    auto n = app->read(buf);
    if (!n || *n == 0) break;
  }
  app->close();  // ends the stream
}

void uploadStream(mux::Session& session, std::chrono::milliseconds deadline,
                  std::chrono::milliseconds writeFor) {
  auto [local, app] = net::memPipe();
  if (!session.OpenStream("lumacord:up", std::move(local))) return;
  const Bytes block = randomBytes(kUploadBlock);
  // Real time, not the Clock that paces the measuring loop. With the default options writing stops
  // after 10 s, and a write that blocks then is cut off at 11 s.
  const auto start = std::chrono::steady_clock::now();
  app->setWriteDeadline(net::deadlineIn(deadline));
  while (std::chrono::steady_clock::now() - start < writeFor) {
    if (!app->write(block)) break;
  }
  app->close();
}

TestResult bondedTest(const BondedDeps& deps, const BondedOptions& opts, EventWriter& out) {
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  std::shared_ptr<mux::Session> s = deps.session;
  // Read before the phases, so these are round trips from before the test put its own load on the
  // tunnels.
  const RateMap pings = linkPings(s->Stats());
  emitProgress(out, "ping", 0, 0);

  StatsFn stats = [s] { return s->Stats(); };
  // One base for both phases: download bytes that arrive after the first phase's last snapshot are
  // still counted by the next one.
  UseCounter use(tunnelBytes(stats()));
  TunnelRates down = measureTunnels(
      "down", [s, d = opts.streamDeadline] { downloadStream(*s, d); }, Direction::kDown, stats,
      opts.timing, clock, out, &use);
  TunnelRates up = measureTunnels(
      "up", [s, d = opts.streamDeadline, w = opts.uploadFor] { uploadStream(*s, d, w); },
      Direction::kUp, stats, opts.timing, clock, out, &use);
  // Must come before perLink() is read, or upload data still queued in the session would be
  // missing from the use.
  drain(*s, opts.drainFor, clock, use);

  TestResult r;
  r.bonded = true;
  r.down = down.total;
  r.up = up.total;
  const std::map<std::string, DataUse> used = use.perLink();
  // Set before the loop so that a test that moved nothing reports a use of zero instead of none.
  r.used = DataUse{};
  for (const auto& [name, u] : used) {
    r.used->down += u.down;
    r.used->up += u.up;
  }
  // The union of the three maps, so a link whose tunnels went away after the download still gets a
  // row. The set also drops duplicates and sorts the rows by name.
  std::set<std::string> names;
  for (const auto& [name, rate] : down.perLink) names.insert(name);
  for (const auto& [name, rate] : up.perLink) names.insert(name);
  for (const auto& [name, u] : used) names.insert(name);
  if (names.empty()) return r;
  const std::vector<LinkInfo> list = deps.linkList ? deps.linkList() : std::vector<LinkInfo>{};
  std::vector<LinkResult> links;
  for (const auto& name : names) {
    double ping = valueOr0(pings, name);
    auto u = used.find(name);
    links.push_back({name, labelOf(list, name), valueOr0(down.perLink, name),
                     valueOr0(up.perLink, name), ping, u == used.end() ? DataUse{} : u->second});
    r.ping = positiveMin(r.ping, ping);
  }
  r.links = std::move(links);
  return r;
}

}  // namespace lumacord::core
