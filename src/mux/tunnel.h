// A tunnel: one established connection of a session, and its I/O. Its writer takes control
// frames and, as its send window and the scheduling rule allow, sequenced frames; its reader
// dispatches arriving frames and acknowledges the bytes that arrived; its pinger measures the
// round trip and applies the stall and silence rules. Frames a tunnel sent but never had
// acknowledged go back to the session's retransmission queue when the tunnel dies or stalls.
// The tunnel knows its session only as a TunnelHost; the decisions are the scheduler's
// (TunnelLedger, Scene).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mux/frame.h"
#include "mux/health.h"
#include "mux/lock.h"
#include "mux/scheduler.h"
#include "mux/stream.h"
#include "mux/tunnel_stat.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::mux {

class Tunnel;

inline constexpr std::size_t kTunnelBufferBytes = 131072;  // reader and writer, each
// The stall and silence rules are checked each tick, so a blackhole is noticed up to a tick
// after their thresholds (400 ms and more); a ping goes out every kPingEveryTicks ticks (1 s).
inline constexpr std::chrono::milliseconds kPingerTick{100};
inline constexpr int kPingEveryTicks = 10;
// Frames of the tunnel's own control queue beyond which acks replace the last queued one.
// Pongs never wait more than once.
inline constexpr std::size_t kMaxTunnelCtrlFrames = 256;

// What a tunnel needs of its session: the lock that guards the session and its tunnels (every
// condition variable of both waits on it), the clock, the session's queues and the dispatch
// of arriving frames. The session is the only implementation; a tunnel sees nothing else of
// it. Every ...Locked member REQUIRES: the lock held.
class TunnelHost {
 public:
  Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  // Time of every decision. Connection deadlines always run on the real clock.
  virtual Clock& clock() const = 0;
  // Ping stamps count nanoseconds from here.
  virtual SteadyTime epoch() const = 0;
  // Time a tunnel may go without a single arriving frame, and may take to write a batch.
  virtual Nanos tunnelReadTimeout() const = 0;
  virtual Nanos tunnelWriteTimeout() const = 0;

  // The tunnels and links as the scheduling rule sees them now, and t's index among them
  // (the scene's size when the session no longer holds t).
  virtual Scene sceneLocked(SteadyTime now) const REQUIRES(mu_) = 0;
  virtual std::size_t slotLocked(const Tunnel& t) const REQUIRES(mu_) = 0;
  // End of the current drain phase (zero when none ran).
  virtual SteadyTime drainUntilLocked() const REQUIRES(mu_) = 0;

  // Sequenced frames are quick (a stream's first bytes, see kQuickStreamBytes) or bulk
  // (retransmissions and the rest). The lanes take quick ones first (Scene::takesQuick), the
  // scheduling rule (Scene::takeRank) the bulk ones.
  virtual bool hasSeqLocked() const REQUIRES(mu_) = 0;
  virtual bool hasQuickLocked() const REQUIRES(mu_) = 0;
  virtual bool hasBulkLocked() const REQUIRES(mu_) = 0;
  // The first quick frame. REQUIRES: hasQuickLocked().
  virtual Frame popQuickLocked() REQUIRES(mu_) = 0;
  // The next bulk frame: retransmissions first, then in turn the streams whose next frame is
  // not quick. REQUIRES: hasBulkLocked().
  virtual Frame popBulkLocked() REQUIRES(mu_) = 0;
  // Frames a tunnel took and lost (died or stalled), in sending order: sent again first, in
  // each stream's order with those waiting already, but for data frames the peer has
  // reported delivered meanwhile.
  virtual void requeueSeqLocked(std::vector<Frame>&& frames) REQUIRES(mu_) = 0;

  // The session's control frames (resets, window announcements), for any tunnel.
  virtual bool hasCtrlLocked() const REQUIRES(mu_) = 0;
  // The oldest. REQUIRES: hasCtrlLocked().
  virtual Frame popCtrlLocked() REQUIRES(mu_) = 0;
  // Control frames a tunnel wrote that the peer may not have read, oldest first: queued again
  // ahead of the others, resets as they are, window announcements with the stream's current
  // count (none for a stream that has ended, no resets once the session is closed); within
  // maxCtrlFrames, dropping windows before resets.
  virtual void requeueCtrlLocked(std::vector<Frame>&& frames) REQUIRES(mu_) = 0;

  // An arriving sequenced, window or reset frame. False for a sequenced frame its stream had
  // already (delivered, waiting, or ended): a copy sent twice, or a needless retransmission.
  virtual bool receiveLocked(Frame&& f) REQUIRES(mu_) = 0;
  // Do quick frames go twice while their link stutters (Scene::copyLane)?
  virtual bool copiesQuick() const = 0;
  // A copy of a quick frame for the tunnel at `slot` of the scene (Scene::copyLane) to send.
  virtual void queueCopyLocked(std::size_t slot, const Frame& f) REQUIRES(mu_) = 0;
  // Acknowledgements freed room in the session's send budget.
  virtual void sendBudgetFreedLocked() REQUIRES(mu_) = 0;
  // Wakes a waiting writer that may take a sequenced frame now (Scene::seqTakers).
  virtual void wakeSeqTakerLocked() REQUIRES(mu_) = 0;
  // t has died: the session holds it no more.
  virtual void tunnelGoneLocked(const Tunnel& t) REQUIRES(mu_) = 0;

 protected:
  TunnelHost() = default;
  ~TunnelHost() = default;
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;

  mutable Mutex mu_;
};

// The link a tunnel name belongs to.
std::string linkOfTunnel(const std::string& tunnelName);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // A tunnel of host over c, on the link whose share is `link` (null for a tunnel that is
  // never started: see EndUnstarted). Its tasks are not started yet (Start).
  Tunnel(std::shared_ptr<TunnelHost> host, std::unique_ptr<net::Conn> c, std::string name,
         SteadyTime now, std::shared_ptr<LinkShare> link);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string Name;

  // Starts the reader, writer and pinger; a task that cannot start kills the tunnel.
  void Start(SteadyTime now);
  // Ends the tunnel: hands its unacknowledged frames back for retransmission, closes the
  // connection and fires Done(). Safe to call more than once and from any task; only the
  // first call acts. The cause is not kept.
  void Kill(const Error& cause);
  // For a tunnel its session never held (it was closed): dead at once, its connection closed,
  // Done() fired.
  void EndUnstarted();
  // Fired once when the tunnel has ended.
  const Event& Done() const { return done_; }

  // What the scheduler keeps of this tunnel, and its link's share. REQUIRES: the lock held.
  const TunnelLedger& ledgerLocked() const REQUIRES(host_->mutex()) { return ledger_; }
  const LinkShare& linkLocked() const REQUIRES(host_->mutex()) { return *link_; }
  // This tunnel as the scheduling rule sees it, its link at index `link` of the scene.
  TunnelView viewLocked(std::size_t link, SteadyTime now) const REQUIRES(host_->mutex());

  // Scheduling state, as the session's scheduling rule (Scene, scheduler.h) answers it for
  // this tunnel. REQUIRES: the lock held.
  std::uint64_t windowLocked(SteadyTime now) const REQUIRES(host_->mutex());
  bool usableLocked() const REQUIRES(host_->mutex()) { return ledger_.usable(); }
  bool hasRoomLocked(SteadyTime now) const REQUIRES(host_->mutex()) {
    return ledger_.inflight() < windowLocked(now);
  }
  // May this tunnel take the next bulk frame now (Scene::takeRank)?
  bool mayTakeLocked(SteadyTime now) const REQUIRES(host_->mutex()) {
    return takeRankLocked(now) != Take::kNo;
  }
  Take takeRankLocked(SteadyTime now) const REQUIRES(host_->mutex());
  // Its link's lane, and reserved (Scene::isLane, Scene::reservedLane).
  bool isLaneLocked() const REQUIRES(host_->mutex());
  bool reservedLaneLocked() const REQUIRES(host_->mutex());
  // May this tunnel take the next quick frame now (Scene::takesQuick)?
  bool takesQuickLocked(SteadyTime now) const REQUIRES(host_->mutex());
  // Has a ping of this tunnel waited longer than a pong may take?
  bool pongOverdueLocked(SteadyTime now) const REQUIRES(host_->mutex()) {
    return ledger_.pongOverdue(now);
  }
  // May this tunnel carry the session's control frames now (Scene::takesSessionCtrl)?
  bool takesSessionCtrlLocked(SteadyTime now) const REQUIRES(host_->mutex());

  // Tells the analysis that this tunnel's lock is the one held: h, the host whose lock the
  // caller holds, is this tunnel's host (checked in debug builds).
  void sameLock(const TunnelHost& h) const REQUIRES(h.mutex()) ASSERT_CAPABILITY(host_->mutex());

  // Wake-ups of the writer, which waits for work on a condition variable of its own.
  // Wakes it if it waits, and marks it woken until it runs.
  void wakeLocked() REQUIRES(host_->mutex()) {
    if (waiting_) {
      woken_ = true;
      wake_.notify_one();
    }
  }
  // Wakes it if it waits, without the mark (for the session's control frames).
  void nudgeLocked() REQUIRES(host_->mutex()) {
    if (waiting_) wake_.notify_one();
  }
  // A copy of another lane's quick frame to send (Scene::copyLane): queued ahead of the
  // session's sequenced frames, and the writer woken.
  void queueCopyLocked(const Frame& f) REQUIRES(host_->mutex()) {
    ledger_.queueCopy(f);
    wakeLocked();
  }
  // Queues a ping on this tunnel's own control queue.
  void queuePingLocked(SteadyTime now) REQUIRES(host_->mutex());

  // For tests that drive a tunnel without its tasks: what the writer would put into its
  // next batch (no I/O); an arriving frame as the reader would hand it on, with its buffer
  // dry or not; one tick of the stall and silence rules as the pinger would run them.
  void gatherBatchLocked(std::vector<Frame>& batch, SteadyTime now) REQUIRES(host_->mutex());
  void arriveLocked(Frame&& f, SteadyTime now, bool readerDry) REQUIRES(host_->mutex()) {
    handleFrameLocked(std::move(f), now);
    ackIfDueLocked(readerDry);
  }
  void checkStallLocked(SteadyTime now) REQUIRES(host_->mutex());
  // Silence: nothing heard and a pong overdue, both for longer than a pong may take. Sends
  // the session control frames out too long on a tunnel whose pongs are overdue again
  // elsewhere; a silent tunnel takes no data or session control frames until a pong or an
  // advancing acknowledgement shows it carries again.
  void checkSilenceLocked(SteadyTime now) REQUIRES(host_->mutex());
  // The tunnel's own control queue (acks, pings, pongs), and completed pinger ticks.
  const std::deque<Frame>& ownCtrlLocked() const REQUIRES(host_->mutex()) { return ctrl_; }
  std::uint64_t pingerTicksLocked() const REQUIRES(host_->mutex()) { return pingerTicks_; }

 private:
  friend struct SessionTestPeer;  // tests set up a ledger by hand

  // Tasks.
  void reader();
  void writer();
  void pinger(SteadyTime firstTick);

  // REQUIRES: the lock held.
  // Data leaves after a time with nothing in flight: the rate spans of the tunnel (and of its
  // link, when all of its tunnels were idle) start now, as an idle span measures nothing.
  void startRateSpanIfIdleLocked(const Scene& sc, std::size_t i, SteadyTime now)
      REQUIRES(host_->mutex());
  // This tunnel has taken quick frame f: a copy goes on another link's lane when the rule
  // says so (Scene::copyLane).
  void copyQuickLocked(const Scene& sc, std::size_t i, const Frame& f) REQUIRES(host_->mutex());
  void handleFrameLocked(Frame&& f, SteadyTime now) REQUIRES(host_->mutex());
  void handleAckLocked(std::uint64_t a, SteadyTime now) REQUIRES(host_->mutex());
  void ackIfDueLocked(bool readerDry) REQUIRES(host_->mutex());
  // Has the session a usable tunnel besides this one (Scene::otherUsable)?
  bool otherUsableLocked() const REQUIRES(host_->mutex());
  // Declares a stall: the frames in flight go back to the session, the rate is halved.
  void declareStallLocked() REQUIRES(host_->mutex());
  // Hands the unconfirmed session control frames taken before `before` back to the session.
  void requeueCtrlLocked(SteadyTime before) REQUIRES(host_->mutex());
  // Queues an ack or pong in ctrl_, or updates the argument of the last one of its type that
  // is still waiting there.
  void queueOnceLocked(Frame f) REQUIRES(host_->mutex());

  // Constant after construction.
  const std::shared_ptr<TunnelHost> host_;
  const std::unique_ptr<net::Conn> c_;
  const std::shared_ptr<LinkShare> link_;  // guarded by the lock, like the ledger
  net::BufferedReader br_;                 // reader task only
  net::BufferedWriter bw_;                 // writer task only
  Event done_;

  // State below is protected by the lock (host_->mutex()).
  TunnelLedger ledger_ GUARDED_BY(host_->mutex());  // what it sent, had acknowledged, measured
  std::deque<Frame> ctrl_
      GUARDED_BY(host_->mutex());  // frameAck, framePing, framePong for this tunnel only
  std::condition_variable wake_;   // the writer waits here for work (on the lock)
  bool waiting_ GUARDED_BY(host_->mutex()) = false;  // the writer is waiting on wake_
  bool woken_ GUARDED_BY(host_->mutex()) = false;    // ... and has been woken, but has not run yet
  std::uint64_t pingerTicks_ GUARDED_BY(host_->mutex()) = 0;  // completed pinger ticks
};

}  // namespace lumacord::mux
