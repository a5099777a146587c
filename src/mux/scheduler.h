// The scheduling rule of a session: which tunnel takes the next quick or bulk frame, what
// its send window is, which tunnels are lanes. Pure: it sees a snapshot of the tunnels and
// links (a Scene) and the time, and answers; no threads, locks, I/O or clock reads. The
// session builds the scene under its lock and acts on the answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mux/health.h"
#include "mux/stream.h"
#include "util/clock.h"

namespace lumacord::mux {

// Queued bytes above which a tunnel without a rate estimate takes data beside the others.
inline constexpr std::uint64_t kProbeQueueBytes = 32768;
// A slower link helps only while the bytes the faster ones deliver before its frame arrives
// stay below this: the peer holds them out of order, and they count in the stream's window.
// Beyond a quarter of it, the window fills before the late frame comes, and the faster links
// stop for it (the window's announcement needs a round trip on top).
inline constexpr std::uint64_t kHelperHeldBytes = kStreamWindowBytes / 4;

// Quick frames twice. While a link has stuttered lately (a retransmission, a silence, a round
// trip far above the usual, an acknowledgement that stood still: within kStutterMemory), the
// quick frames it takes also go, as copies, on the lane of the link that would bring them in
// next. The peer keeps whichever comes first and drops the other by its sequence number. A
// copy is sent once: its loss is covered by the original's retransmission, and it counts in
// no stream's window or send budget. A short exchange then waits for the better of two links
// at the cost of its first kQuickStreamBytes twice.
inline constexpr std::chrono::seconds kStutterMemory{10};
// A round trip or an acknowledgement's wait counts as a stutter beyond the smoothed round
// trip (kUnmeasuredSrtt when unmeasured) plus this, or plus itself when that is more.
inline constexpr Nanos kStutterSlack = std::chrono::milliseconds(100);
// Copies waiting on one lane beyond which no more are made: a lane that cannot keep up with
// them brings nothing in first.
inline constexpr std::uint64_t kMaxQueuedCopyBytes = kQuickStreamBytes;

// Is a stream's frame queued after `sentBefore` of its payload bytes quick? Its first
// kQuickStreamBytes are: the lanes take them ahead of bulk frames, and they may go twice.
constexpr bool isQuickFrame(std::uint64_t sentBefore) { return sentBefore < kQuickStreamBytes; }

// When a link last stuttered, fed with its tunnels' events and their times; the owner's lock
// guards it. "Lately" is within kStutterMemory before `now`.
class StutterLog {
 public:
  // Frames went back for retransmission (a stall, a tunnel's end), or a tunnel fell silent.
  void note(SteadyTime now) {
    last_ = now;
    any_ = true;
  }
  // A round-trip sample, against the smoothed round trip before it (0: none yet, no jump).
  void rttSample(SteadyTime now, Nanos srttBefore, Nanos sample) {
    if (srttBefore.count() > 0 && sample > srttBefore + std::max(srttBefore, kStutterSlack)) {
      note(now);
    }
  }
  // A look at the acknowledgements of a tunnel with frames out: none has come since
  // `waitingSince` (the later of the last one and the sending of the oldest frame out).
  void ackWait(SteadyTime now, Nanos srtt, SteadyTime waitingSince) {
    const Nanos usual = srtt.count() > 0 ? srtt : kUnmeasuredSrtt;
    if (now - waitingSince > usual + std::max(usual, kStutterSlack)) note(now);
  }
  bool lately(SteadyTime now) const { return any_ && now - last_ < kStutterMemory; }

 private:
  SteadyTime last_{};
  bool any_ = false;
};

// One link as the rule sees it ("wlan" for the tunnels "wlan#0", "wlan#1").
struct LinkView {
  double rate = 0;  // bytes per second over all its tunnels; 0 unmeasured
  // Kept in reserve: its tunnels take no data frames while a link that is not in reserve
  // can take them (see Scene::carriesQuick, Scene::carriesBulk).
  bool standby = false;
  StutterLog stutter;
};

// One tunnel as the rule sees it.
struct TunnelView {
  std::size_t link = 0;            // index into Scene::links
  bool live = true;                // not dead
  bool usable = true;              // live, and neither stalled nor silent
  double rate = 0;                 // its own delivery rate, bytes per second; 0 unmeasured
  Nanos minRTT{0};                 // its own minimum round trip; 0 unmeasured
  std::uint64_t inflight = 0;      // bytes sent and not acknowledged
  std::uint64_t copiesQueued = 0;  // sizes of the copies waiting for its writer
};

// Why a tunnel may take the next bulk frame: kBest, it delivers the frame first (on the link
// that does); kHelps, it helps with a long queue.
enum class Take { kNo, kBest, kHelps };

// A snapshot of a session's tunnels (in the session's order) and links, and what is queued.
struct Scene {
  std::vector<LinkView> links;
  std::vector<TunnelView> tunnels;
  SteadyTime now{};
  SteadyTime drainUntil{};        // every window is kDrainWindowBytes before it
  std::uint64_t queuedBytes = 0;  // sizes of the sequenced frames queued
  std::uint64_t bulkHead = 0;     // size of the next bulk frame; 0 when none is queued
  std::uint64_t quickHead = 0;    // size of the next quick frame; 0 when none is queued

  // The least minimum round trip over the live tunnels of the link (0 when none measured
  // one). A link's first tunnel carries its quick frames and sees the link nearly unloaded;
  // a bulk tunnel sees its own queue, so its own minimum drifts up over a long transfer.
  Nanos linkMinRtt(std::size_t link) const;
  // The send window of tunnel i: sendWindow over its own rate and its link's least minimum
  // round trip. The stall threshold, which waits for the bytes in flight, follows it.
  std::uint64_t window(std::size_t i) const;
  bool hasRoom(std::size_t i) const { return tunnels[i].inflight < window(i); }
  // Tunnel i's link as one path: the link's rate, and over its usable tunnels the bytes in
  // flight and the least minimum round trip.
  PathView linkPath(std::size_t i) const;
  // Lanes: a link's first usable tunnel is its lane, which takes the quick frames. While its
  // link has another live tunnel (a stalled or silent one included: its link is suspect) the
  // lane is reserved and takes no bulk frames, which the link's other tunnels carry.
  bool isLane(std::size_t i) const;
  bool reservedLane(std::size_t i) const;
  // Does tunnel i's link carry data now? Every link does, except a standby link while a
  // link that is not on standby could take the frame: quick frames while such a link has a
  // usable tunnel (its lane), bulk frames while it has a usable tunnel that is not a
  // reserved lane (a lane beside its link's stalled tunnel takes no bulk data, which then
  // goes to the standby links rather than wait).
  bool carriesQuick(std::size_t i) const { return dataLink(tunnels[i].link, false); }
  bool carriesBulk(std::size_t i) const { return dataLink(tunnels[i].link, true); }
  // May tunnel i take the next bulk frame now? A usable tunnel with room on a link that
  // carries bulk data does when its link would deliver the frame first (links at their window
  // included), or no later than the other links would deliver everything queued (arrivalOf,
  // deliveredBy) while they bring in at most kHelperHeldBytes before it, or when it has no
  // rate estimate yet and more than kProbeQueueBytes are queued. A reserved lane does not.
  Take takeRank(std::size_t i) const;
  // May tunnel i take the next quick frame now? Only the lane with room whose link would
  // bring it in first, counting only the lane's own bytes in flight ahead of it.
  bool takesQuick(std::size_t i) const;
  // Tunnel i takes a quick frame of `bytes`: the tunnel that takes a copy of it too, or
  // tunnels.size() for none. A copy goes when i's link has stuttered lately, to the lane of
  // another link that carries quick frames (a standby link only while it would carry them
  // anyway) and would bring it in first among those, unless kMaxQueuedCopyBytes of copies
  // already wait there. The copy bypasses that lane's window, which counts it once sent.
  std::size_t copyLane(std::size_t i, std::uint64_t bytes) const;

 private:
  bool dataLink(std::size_t link, bool bulk) const;
};

}  // namespace lumacord::mux
