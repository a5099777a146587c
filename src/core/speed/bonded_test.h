// The bonded speed test: one stream each to the relay's "lumacord:down" and "lumacord:up"
// targets through the bonded session, measured by the payload counters of the tunnels,
// summed per link. Round trips come from the tunnels' own statistics.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/link_info.h"
#include "core/speed/phase_meter.h"
#include "core/state/result_store.h"
#include "mux/session.h"
#include "util/clock.h"

namespace lumacord::core {

class EventWriter;

// The link a tunnel belongs to: its name up to the first "#", or the whole name without one.
std::string_view linkOfTunnel(std::string_view tunnelName);

// Per-link sums over one statistics snapshot: received payload (rx) and sent payload (tx).
// Every link with a live tunnel has an entry, 0 when it carried nothing.
struct TunnelBytes {
  ByteCounts rx, tx;
};
TunnelBytes tunnelBytes(const std::vector<mux::TunnelStat>& stats);

// The label of link `name` in `linkList`; the name itself when the list does not hold it.
std::string labelOf(const std::vector<LinkInfo>& linkList, const std::string& name);

// A link's byte sum shrinks when one of its tunnels goes away during a phase (its counters
// leave the snapshot; a replacement starts from 0). This counts only growth: between two
// snapshots a link adds what its sum grew by, and nothing when the sum shrank, so a replaced
// tunnel costs at most the bytes of one sampling step and a rate is never negative.
class GrowthCounter {
 public:
  explicit GrowthCounter(ByteCounts base) : prev_(std::move(base)) {}
  // Takes the next snapshot. Returns each link of `now` with its growth since the base.
  ByteCounts update(const ByteCounts& now);
  // Every link ever seen with its growth since the base, also links whose tunnels are gone.
  const ByteCounts& grown() const { return grown_; }

 private:
  ByteCounts prev_;   // the previous snapshot
  ByteCounts grown_;  // growth since the base, per link ever seen
};

enum class Direction { kDown, kUp };  // received counts, sent counts

// What a bonded test moves over each link: the growth of its tunnels' received and sent
// payload (retransmissions and duplicates included, as the link carries them) from the
// base snapshot to the last one given, in both directions through both phases.
class UseCounter {
 public:
  explicit UseCounter(const TunnelBytes& base) : rx_(base.rx), tx_(base.tx) {}
  void update(const TunnelBytes& now) {
    (void)rx_.update(now.rx);
    (void)tx_.update(now.tx);
  }
  // Each link with a count; links that moved nothing in either direction are missing.
  std::map<std::string, DataUse> perLink() const;

 private:
  GrowthCounter rx_, tx_;
};

struct TunnelRates {
  RateMap perLink;   // Mbit/s
  double total = 0;  // Mbit/s
};

using StatsFn = std::function<std::vector<mux::TunnelStat>()>;

// Runs `stream` in a task of its own and, until it returns, samples the tunnels' byte sums in
// `dir` every timing.step, emitting progress ("pct" = time ÷ timing.full). Returns the rates
// since the mark; when none were measured (the stream ended within the warm-up, or could not
// be opened), the rates over the whole time since the start. Every snapshot taken also goes
// to `use` (null: none).
TunnelRates measureTunnels(std::string_view phase, std::function<void()> stream, Direction dir,
                           const StatsFn& stats, const PhaseTiming& timing, Clock& clock,
                           EventWriter& out, UseCounter* use = nullptr);

struct BondedOptions {
  PhaseTiming timing{.full = std::chrono::milliseconds(10500)};
  // Download: read until this deadline. Upload: write for uploadFor, each write bounded by
  // the deadline.
  std::chrono::milliseconds streamDeadline{11000};
  std::chrono::milliseconds uploadFor{10000};
  // After the upload, the session sends what the stream left queued: the data use is read
  // once the tunnels have nothing in flight, or after this long.
  std::chrono::milliseconds drainFor{2000};
  Clock* clock = nullptr;  // the measuring loops' time; null: the system clock
};

struct BondedDeps {
  std::shared_ptr<mux::Session> session;
  // The link list the link manager publishes (for labels), read once at the end.
  std::function<std::vector<LinkInfo>()> linkList;
};

// The whole bonded test: emits the "ping" event and the progress of both phases, and counts
// the data each link moved (UseCounter). Cannot fail. "at" and "auto" are left for the
// caller.
TestResult bondedTest(const BondedDeps& deps, const BondedOptions& opts, EventWriter& out);

// The two stream functions: open the stream (returning at once when that fails), then read
// and drop until the deadline, or write random 64 KiB blocks for `writeFor`.
void downloadStream(mux::Session& session, std::chrono::milliseconds deadline);
void uploadStream(mux::Session& session, std::chrono::milliseconds deadline,
                  std::chrono::milliseconds writeFor);

}  // namespace lumacord::core
