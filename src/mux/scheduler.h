// The scheduling rule of a session: which tunnel takes the next quick or bulk frame, what
// its send window is, which tunnels are lanes. Pure: it sees a snapshot of the tunnels and
// links (a Scene) and the time, and answers; no threads, locks, I/O or clock reads. The
// session builds the scene under its lock and acts on the answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mux/frame.h"
#include "mux/health.h"
#include "mux/stream.h"
#include "mux/tunnel_stat.h"
#include "util/clock.h"

namespace lumacord::mux {

// Queued bytes above which a tunnel without a rate estimate takes data beside the others.
inline constexpr std::uint64_t kProbeQueueBytes = 32768;
// A slower link helps only while the bytes the faster ones deliver before its frame arrives
// stay below this: the peer holds them out of order, and they count in the stream's window.
// Beyond a quarter of it, the window fills before the late frame comes, and the faster links
// stop for it (the window's announcement needs a round trip on top).
inline constexpr std::uint64_t kHelperHeldBytes = kStreamWindowBytes / 4;

// A writer's batch: at most kBatchFrames, and no further frame once kBatchBytes are reached.
inline constexpr std::size_t kBatchFrames = 64;
inline constexpr std::uint64_t kBatchBytes = 65536;
// A reader acknowledges once this much arrived since its last acknowledgement, or when its
// buffer runs dry.
inline constexpr std::uint64_t kAckStepBytes = 32768;
// A tunnel whose pongs stopped this long ago shows as stalled in its statistics.
inline constexpr std::chrono::milliseconds kPongSilence{2500};
// The session's control frames go to a tunnel that heard from its peer at most this long
// before the tunnel that heard last: not to one that has just gone quiet.
inline constexpr std::chrono::milliseconds kCtrlHeardSlack{200};
// Session control frames a tunnel remembers until the peer shows it has them; beyond this
// the oldest is forgotten (and no longer sent again).
inline constexpr std::size_t kMaxUnconfirmedCtrl = 4096;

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

// What the tunnels of one link share ("wlan#0" and "wlan#1" are tunnels of link "wlan": the
// name up to its last '#'): the link's capacity. Its delivery rate is measured over all of
// them, and the scheduler counts their bytes in flight as one queue. Guarded by the session
// lock; held by the link's tunnels and gone with the last of them.
struct LinkShare {
  Health h;                 // its rate fields only
  std::uint64_t acked = 0;  // bytes acknowledged over all its tunnels, ever
  bool appLimited = false;  // as TunnelLedger::appLimited, for any of its tunnels
  bool standby = false;     // kept in reserve (Session::setLinkStandby)
  StutterLog stutter;       // fed by its tunnels (stalls, silences, round trips, acks)
};

// What one tunnel sent and had acknowledged, and what it measured of its path: the state the
// scheduling, stall and silence rules decide on. Not synchronised; the owner's lock guards it.
struct TunnelLedger {
  // A sequenced frame taken for sending and not yet acknowledged.
  struct sentRec {
    std::uint64_t end;  // sent just after this frame: acknowledged once acked reaches it
    Frame f;
    SteadyTime at;      // when it was taken
    bool copy = false;  // a copy of a quick frame: never sent again, in no send budget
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
  std::uint64_t dupTxPayload = 0;  // copies' payload sent (in txPayload too)
  std::uint64_t dupRxPayload = 0;  // payload received that its stream had already
  std::deque<Frame> copies;        // copies of other lanes' quick frames, waiting to go
  std::uint64_t copyBytes = 0;     // their sizes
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
  SteadyTime faultEnded{};      // when a stall or silence last ended
  std::deque<ctrlRec> ctrlOut;  // session control frames written, not confirmed, oldest first

  bool usable() const { return !dead && !stalled && !silent; }
  std::uint64_t inflight() const { return sent - acked; }
  // Has the oldest unanswered ping waited longer than a pong may take?
  bool pongOverdue(SteadyTime now) const;
  // A sequenced frame taken for sending now.
  void took(const Frame& f, SteadyTime now);
  // A copy of another lane's quick frame waits to go here (Scene::copyLane).
  void queueCopy(const Frame& f);
  // Takes the oldest waiting copy as sent now: counted in sent (the peer acknowledges it like
  // any other) but in no send budget, and never handed back. REQUIRES: copies not empty.
  Frame takeCopy(SteadyTime now);
  // The frames sent and not acknowledged, in sending order, but for the copies (their
  // originals go again); none are left here, nor any copy waiting.
  std::vector<Frame> takeUnacked();
  // A session control frame taken for sending now; an unconfirmed older window announcement
  // of the same stream is needless from here on.
  void tookCtrl(const Frame& f, SteadyTime now);
  // The unconfirmed session control frames taken before `before`, oldest first; they are
  // forgotten here.
  std::vector<Frame> takeCtrlBefore(SteadyTime before);
  // A ping queued now.
  void pinged(SteadyTime now);
  // A pong answered a ping queued at pingAt: the peer has read everything written before it,
  // and the tunnel carries (no longer silent).
  void pongArrived(SteadyTime pingAt);
  // A pong came in now with the stamp `stamp` (nanoseconds since `epoch`). Unless the stamp
  // is from the future (a peer echoing garbage), it answers its ping (pongArrived), with a
  // round-trip sample unless its ping was queued before the last stall or silence ended, or
  // the tunnel is stalled or silent now.
  struct Pong {
    bool answered = false;  // the stamp was good
    bool newMin = false;    // the minimum round trip changed, and with it perhaps the fastest
    Nanos rtt{0};           // the round-trip sample, when answered
  };
  Pong pong(SteadyTime now, SteadyTime epoch, std::uint64_t stamp);
  // A sequenced frame arrived (whether or not its stream exists: both sides count them all).
  void received(const Frame& f);
  // The acknowledged total to send now, if an acknowledgement is due (kAckStepBytes arrived,
  // or the reader's buffer ran dry with some unacknowledged); it then counts as sent.
  std::optional<std::uint64_t> ackDue(bool readerDry);
  // The peer acknowledged the total `a`, now. Totals that do not advance, or cover more than
  // was sent, are ignored (false). Ends a stall or silence, confirms the control frames
  // taken before the newest frame acknowledged, and takes rate samples of the tunnel and its
  // link. writerIdle: the writer waits with room now, so the next sample span starts limited.
  bool ack(std::uint64_t a, SteadyTime now, bool writerIdle, LinkShare& link);
  // Data leaves after a time with nothing in flight: the tunnel's rate span starts now, as an
  // idle span measures nothing. False when something is in flight (nothing changes).
  bool startSpanIfIdle(SteadyTime now);
  // The stall rule: frames out, and no acknowledgement for stallThreshold since the later of
  // the last acknowledgement and the oldest frame's sending; on a suspect link (another of
  // its tunnels is stalled or silent: Scene::linkSuspect) for a pong's deadline alone, as its
  // bytes in flight are likely lost with the link. The caller keeps the last usable tunnel
  // from being declared stalled.
  bool stallDue(SteadyTime now, bool linkSuspect = false) const;
  // Declares a stall: the frames in flight are handed back (returned), the rate is halved.
  std::vector<Frame> declareStall();
  // Silence: a pong overdue and nothing heard, both for longer than a pong may take.
  bool silenceDue(SteadyTime now) const;
  // Loaded (beyond `bytes` in flight), and its minimum round trip is old: only an emptied
  // path can refresh it.
  bool wantsDrain(SteadyTime now, std::uint64_t bytes) const;
  // Statistics of the tunnel named `name`, on `link`.
  TunnelStat stat(const std::string& name, SteadyTime now, const LinkShare& link) const;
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
  std::size_t link = 0;        // index into Scene::links
  bool live = true;            // not dead
  bool usable = true;          // live, and neither stalled nor silent
  double rate = 0;             // its own delivery rate, bytes per second; 0 unmeasured
  Nanos minRTT{0};             // its own minimum round trip; 0 unmeasured
  std::uint64_t inflight = 0;  // bytes sent and not acknowledged
  // For the carrier of the session's control frames: declared silent; its pongs on time;
  // when it last heard from the peer.
  bool silent = false;
  bool pongOnTime = true;
  SteadyTime lastHeard{};
  // Its writer waits for work; and has been woken, but has not run yet.
  bool waiting = false;
  bool woken = false;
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
  // Is a tunnel besides i usable? The last usable one is never declared stalled or silent.
  bool otherUsable(std::size_t i) const;
  // Is another tunnel of i's link stalled or silent (live, not usable)? Then the link, not
  // one connection of it, has likely failed.
  bool linkSuspect(std::size_t i) const;
  // Has no tunnel of i's link anything in flight?
  bool linkIdle(std::size_t i) const;
  // May tunnel i carry the session's control frames (resets, window announcements) now?
  // Not when dead or silent; only when its pongs are on time, unless no live tunnel's are;
  // and only when it heard from the peer within kCtrlHeardSlack of the tunnel that heard last
  // (among those whose pongs are as timely as its own).
  bool takesSessionCtrl(std::size_t i) const;

  // Writers to wake (indices; tunnels.size() for none), each waiting and not yet woken:
  // for a quick frame the lane that takes it; for a bulk frame a writer on the link that
  // delivers first (kBest), else the first that helps (kHelps), never the one woken for the
  // quick frame, so that frames queued one after another wake writers in turn.
  struct Wake {
    std::size_t quick;
    std::size_t bulk;
  };
  Wake seqTakers(bool quickQueued, bool bulkQueued) const;
  // A waiting writer that may carry the session's control frames now (tunnels.size(): none).
  std::size_t ctrlCarrier() const;

 private:
  bool dataLink(std::size_t link, bool bulk) const;
};

// What a writer puts into its batch next.
enum class Next { kEnd, kOwnCtrl, kSessionCtrl, kCopy, kQuick, kBulk };
struct BatchView {
  std::size_t frames = 0;      // in the batch so far
  std::uint64_t bytes = 0;     // their sizes
  bool endsWithQuick = false;  // the last frame taken is a quick one (or a copy of one)
  bool ownCtrl = false;        // the tunnel's own control frames (acks, pings, pongs) wait
  bool sessionCtrl = false;    // session control frames wait, and this tunnel carries them
  bool copy = false;           // a copy of another lane's quick frame waits, and it is usable
  bool quick = false;          // a quick frame waits, and this tunnel takes it (takesQuick)
  bool bulk = false;           // a bulk frame waits, and this tunnel takes it (takeRank)
};
// Its own control frames first, then the session's, then a copy of another lane's quick frame,
// then a quick frame before a bulk one; kEnd when nothing waits, or the batch is full
// (kBatchFrames, kBatchBytes). A quick frame (or a copy of one) ends its batch, which holds
// control frames at most besides it (they come first): written alone, it travels in TLS
// records of its own, and the peer reads it once it is in, not once the data written with it
// is in too.
Next nextInBatch(const BatchView& b);

}  // namespace lumacord::mux
