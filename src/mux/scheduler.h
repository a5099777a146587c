// The scheduling rule of a session: which tunnel takes the next quick or bulk frame, what
// its send window is, which tunnels are lanes. Pure: it sees a snapshot of the tunnels and
// links (a Scene) and the time, and answers; no threads, locks, I/O or clock reads. The
// session builds the scene under its lock and acts on the answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "mux/frame.h"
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

// What the tunnels of one link share ("wlan#0" and "wlan#1" are tunnels of link "wlan": the
// name up to its last '#'): the link's capacity. Its delivery rate is measured over all of
// them, and the scheduler counts their bytes in flight as one queue. Guarded by the session
// lock; held by the link's tunnels and gone with the last of them.
struct LinkShare {
  Health h;                 // its rate fields only
  std::uint64_t acked = 0;  // bytes acknowledged over all its tunnels, ever
  bool appLimited = false;  // as TunnelLedger::appLimited, for any of its tunnels
  bool standby = false;     // kept in reserve (Session::setLinkStandby)
};

// What one tunnel sent and had acknowledged, and what it measured of its path: the state the
// scheduling, stall and silence rules decide on. Not synchronised; the owner's lock guards it.
struct TunnelLedger {
  // A sequenced frame taken for sending and not yet acknowledged.
  struct sentRec {
    std::uint64_t end;  // sent just after this frame: acknowledged once acked reaches it
    Frame f;
    SteadyTime at;  // when it was taken
  };
  // A session control frame written on this tunnel that the peer has not shown to have read.
  // It has, once a pong answers a ping queued after `at`, or an acknowledgement covers a
  // sequenced frame taken after it (acked beyond `sentMark`).
  struct ctrlRec {
    Frame f;
    SteadyTime at;           // when it was taken
    std::uint64_t sentMark;  // sent at that time
  };

  std::uint64_t sent = 0;   // sizes of sequenced frames taken (retransmissions count again)
  std::uint64_t acked = 0;  // the peer's latest acknowledged total
  std::deque<sentRec> unacked;
  std::uint64_t unackedCost = 0;  // of the frames in unacked (frameCostBytes)
  std::uint64_t recvd = 0;        // sizes of sequenced frames received
  std::uint64_t ackSnt = 0;       // recvd when the last frameAck was queued
  bool dead = false;
  Health h;
  std::uint64_t txPayload = 0;
  std::uint64_t rxPayload = 0;
  bool stalled = false;
  SteadyTime lastAckAt{};  // when an acknowledgement last advanced acked
  // Since the current rate sample began, the writer had room but nothing it could take.
  bool appLimited = false;
  SteadyTime lastPong{};  // zero until the first pong
  int stalls = 0;
  SteadyTime lastHeard;         // when a frame last arrived (the time added before the first)
  SteadyTime pingOut{};         // when the oldest unanswered ping was queued; zero: none
  SteadyTime lastPingAt{};      // when the newest ping was queued
  bool silent = false;          // declared silent (the silence rule)
  std::deque<ctrlRec> ctrlOut;  // session control frames written, not confirmed, oldest first
};

// One link as the rule sees it ("wlan" for the tunnels "wlan#0", "wlan#1").
struct LinkView {
  double rate = 0;  // bytes per second over all its tunnels; 0 unmeasured
  // Kept in reserve: its tunnels take no data frames while a link that is not in reserve
  // can take them (see Scene::carriesQuick, Scene::carriesBulk).
  bool standby = false;
};

// One tunnel as the rule sees it.
struct TunnelView {
  std::size_t link = 0;        // index into Scene::links
  bool live = true;            // not dead
  bool usable = true;          // live, and neither stalled nor silent
  double rate = 0;             // its own delivery rate, bytes per second; 0 unmeasured
  Nanos minRTT{0};             // its own minimum round trip; 0 unmeasured
  std::uint64_t inflight = 0;  // bytes sent and not acknowledged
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

 private:
  bool dataLink(std::size_t link, bool bulk) const;
};

}  // namespace lumacord::mux
