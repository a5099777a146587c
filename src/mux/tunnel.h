// A tunnel: one established connection of a session. Its writer takes control frames and, as
// its send window and the scheduling rule allow, sequenced frames; its reader dispatches
// arriving frames and acknowledges the bytes that arrived; its pinger measures the round trip
// and watches for stalls. Frames a tunnel sent but never had acknowledged go back to the
// session's retransmission queue when the tunnel dies or stalls.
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
#include "mux/session.h"
#include "mux/stream.h"
#include "mux/tunnel_stat.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::mux {

inline constexpr std::size_t kTunnelBufferBytes = 131072;  // reader and writer, each
inline constexpr std::size_t kBatchFrames = 64;
inline constexpr std::uint64_t kBatchBytes = 65536;  // no further frame once reached
inline constexpr std::uint64_t kAckStepBytes = 32768;
// The stall and silence rules are checked each tick, so a blackhole is noticed up to a tick
// after their thresholds (400 ms and more); a ping goes out every kPingEveryTicks ticks (1 s).
inline constexpr std::chrono::milliseconds kPingerTick{100};
inline constexpr int kPingEveryTicks = 10;
// A tunnel whose pongs stopped this long ago shows as stalled in its statistics.
inline constexpr std::chrono::milliseconds kPongSilence{2500};
// Frames of the tunnel's own control queue beyond which acks replace the last queued one.
// Pongs never wait more than once.
inline constexpr std::size_t kMaxTunnelCtrlFrames = 256;
// The session's control frames go to a tunnel that heard from its peer at most this long
// before the tunnel that heard last: not to one that has just gone quiet.
inline constexpr std::chrono::milliseconds kCtrlHeardSlack{200};
// Session control frames a tunnel remembers until the peer shows it has them; beyond this
// the oldest is forgotten (and no longer sent again).
inline constexpr std::size_t kMaxUnconfirmedCtrl = 4096;

// What the tunnels of one link share ("wlan#0" and "wlan#1" are tunnels of link "wlan": the
// name up to its last '#'): the link's capacity. Its delivery rate is measured over all of
// them, and the scheduler counts their bytes in flight as one queue. Guarded by the session
// lock; held by the link's tunnels and gone with the last of them.
struct LinkShare {
  Health h;                 // its rate fields only
  std::uint64_t acked = 0;  // bytes acknowledged over all its tunnels, ever
  bool appLimited = false;  // as Tunnel::appLimited_, for any of its tunnels
  bool standby = false;     // kept in reserve (Session::setLinkStandby)
  StutterLog stutter;       // fed by its tunnels (stalls, silences, round trips, acks)
};
// The link a tunnel name belongs to.
std::string linkOfTunnel(const std::string& tunnelName);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string Name;

  // Ends the tunnel: hands its unacknowledged frames back for retransmission, closes the
  // connection and fires Done(). Safe to call more than once and from any task; only the
  // first call acts. The cause is not kept.
  void Kill(const Error& cause);
  // Fired once when the tunnel has ended.
  const Event& Done() const { return done_; }

  // Scheduling state, as the session's scheduling rule (Scene, scheduler.h) answers it for
  // this tunnel. REQUIRES: the session lock held.
  std::uint64_t windowLocked(SteadyTime now) const REQUIRES(s_->mu_);
  bool usableLocked() const REQUIRES(s_->mu_) { return !dead_ && !stalled_ && !silent_; }
  bool hasRoomLocked(SteadyTime now) const REQUIRES(s_->mu_) {
    return sent_ - acked_ < windowLocked(now);
  }
  // May this tunnel take the next bulk frame now (Scene::takeRank)?
  bool mayTakeLocked(SteadyTime now) const REQUIRES(s_->mu_) {
    return takeRankLocked(now) != Take::kNo;
  }
  Take takeRankLocked(SteadyTime now) const REQUIRES(s_->mu_);
  // Its link's lane, and reserved (Scene::isLane, Scene::reservedLane).
  bool isLaneLocked() const REQUIRES(s_->mu_);
  bool reservedLaneLocked() const REQUIRES(s_->mu_);
  // May this tunnel take the next quick frame now (Scene::takesQuick)?
  bool takesQuickLocked(SteadyTime now) const REQUIRES(s_->mu_);
  // Tells the analysis that this tunnel's session lock is the one held: s, the session
  // whose lock the caller holds, is this tunnel's session (checked in debug builds).
  void sameLock(const Session& s) const REQUIRES(s.mu_) ASSERT_CAPABILITY(s_->mu_);
  // This tunnel as the scheduling rule sees it, its link at index `link` of the scene.
  TunnelView viewLocked(std::size_t link) const REQUIRES(s_->mu_);
  // Has a ping of this tunnel waited longer than a pong may take?
  bool pongOverdueLocked(SteadyTime now) const REQUIRES(s_->mu_);
  // May this tunnel carry the session's control frames (resets, window announcements) now?
  // Not when silent; only when its pongs are on time, unless no live tunnel's are; and only
  // when it heard from the peer within kCtrlHeardSlack of the tunnel that heard last.
  bool takesSessionCtrlLocked(SteadyTime now) const REQUIRES(s_->mu_);

 private:
  friend class Session;
  friend struct SessionTestPeer;

  // A sequenced frame taken for sending and not yet acknowledged.
  struct sentRec {
    std::uint64_t end;  // sent_ just after this frame: acknowledged once acked_ reaches it
    Frame f;
    SteadyTime at;      // when it was taken
    bool copy = false;  // a copy of a quick frame: never sent again, in no send budget
  };
  // A session control frame written on this tunnel that the peer has not shown to have read.
  // It has, once a pong answers a ping queued after `at`, or an acknowledgement covers a
  // sequenced frame taken after it (acked_ beyond `sentMark`).
  struct ctrlRec {
    Frame f;
    SteadyTime at;           // when it was taken
    std::uint64_t sentMark;  // sent_ at that time
  };

  Tunnel(std::shared_ptr<Session> s, std::unique_ptr<net::Conn> c, std::string name,
         SteadyTime now);

  // Tasks.
  void reader();
  void writer();
  void pinger(SteadyTime firstTick);

  // REQUIRES: the session lock held.
  void gatherBatchLocked(std::vector<Frame>& batch, SteadyTime now) REQUIRES(s_->mu_);
  // Data leaves after a time with nothing in flight: the rate spans of the tunnel (and of its
  // link, when all of its tunnels were idle) start now, as an idle span measures nothing.
  void startRateSpanIfIdleLocked(SteadyTime now) REQUIRES(s_->mu_);
  // This tunnel has taken quick frame f: a copy goes on another link's lane when the rule
  // says so (Scene::copyLane), and that lane's writer is woken.
  void copyQuickLocked(const Frame& f, SteadyTime now) REQUIRES(s_->mu_);
  // Takes the next copy from copies_ as sent. REQUIRES: copies_ not empty.
  Frame takeCopyLocked(SteadyTime now) REQUIRES(s_->mu_);
  void handleFrameLocked(Frame&& f, SteadyTime now) REQUIRES(s_->mu_);
  void handleAckLocked(std::uint64_t a, SteadyTime now) REQUIRES(s_->mu_);
  void ackIfDueLocked(bool readerDry) REQUIRES(s_->mu_);
  void checkStallLocked(SteadyTime now) REQUIRES(s_->mu_);
  // Has the session a usable tunnel besides this one? The last one is never declared
  // stalled or silent.
  bool otherUsableLocked() const REQUIRES(s_->mu_);
  // Declares a stall: unacked_ goes back to the session, the rate is halved.
  void declareStallLocked() REQUIRES(s_->mu_);
  // Silence: nothing heard and a pong overdue, both for longer than a pong may take. Sends
  // the session control frames out too long on a tunnel whose pongs are overdue again
  // elsewhere; a silent tunnel takes no data or session control frames until a pong or an
  // advancing acknowledgement shows it carries again.
  void checkSilenceLocked(SteadyTime now) REQUIRES(s_->mu_);
  // Moves the frames of unacked_, in sending order, to the front of the session's retx_
  // (copies are not sent again: their originals are), and drops the copies waiting.
  void requeueUnackedLocked() REQUIRES(s_->mu_);
  // Hands the unconfirmed session control frames taken before `before` back to the session:
  // resets as they are, window announcements with the stream's current count (none for a
  // stream that has ended); within maxCtrlFrames, dropping windows before resets.
  void requeueCtrlLocked(SteadyTime before) REQUIRES(s_->mu_);
  void noteCtrlTakenLocked(const Frame& f, SteadyTime now) REQUIRES(s_->mu_);
  // The peer has read everything this tunnel wrote before a ping queued at `pingAt`.
  void pongArrivedLocked(SteadyTime pingAt) REQUIRES(s_->mu_);
  // Queues a ping on this tunnel's own control queue.
  void queuePingLocked(SteadyTime now) REQUIRES(s_->mu_);
  Frame pingLocked(SteadyTime now) const REQUIRES(s_->mu_);
  // Queues an ack or pong in ctrl_, or updates the argument of the last one of its type that
  // is still waiting there.
  void queueOnceLocked(Frame f) REQUIRES(s_->mu_);
  // Wakes this tunnel's writer if it waits for work.
  void wakeLocked() REQUIRES(s_->mu_) {
    if (waiting_) {
      woken_ = true;
      wake_.notify_one();
    }
  }

  // Constant after construction.
  const std::shared_ptr<Session> s_;
  const std::unique_ptr<net::Conn> c_;
  std::shared_ptr<LinkShare> link_;  // set once, by the session, before the tunnel is used
  net::BufferedReader br_;           // reader task only
  net::BufferedWriter bw_;           // writer task only
  Event done_;

  // State below is protected by the session lock (s_->mu_).
  std::uint64_t sent_ GUARDED_BY(s_->mu_) =
      0;  // sizes of sequenced frames taken (retransmissions count again)
  std::uint64_t acked_ GUARDED_BY(s_->mu_) = 0;  // the peer's latest acknowledged total
  std::deque<sentRec> unacked_ GUARDED_BY(s_->mu_);
  std::uint64_t unackedCost_ GUARDED_BY(s_->mu_) = 0;  // of the frames in unacked_ (frameCostBytes)
  std::uint64_t recvd_ GUARDED_BY(s_->mu_) = 0;        // sizes of sequenced frames received
  std::uint64_t ackSnt_ GUARDED_BY(s_->mu_) = 0;       // recvd_ when the last frameAck was queued
  std::deque<Frame> ctrl_
      GUARDED_BY(s_->mu_);  // frameAck, framePing, framePong for this tunnel only
  bool dead_ GUARDED_BY(s_->mu_) = false;
  std::condition_variable wake_;  // the writer waits here for work (on the session lock)
  bool waiting_ GUARDED_BY(s_->mu_) = false;  // the writer is waiting on wake_
  bool woken_ GUARDED_BY(s_->mu_) = false;    // ... and has been woken, but has not run yet
  Health h_ GUARDED_BY(s_->mu_);
  std::uint64_t TxPayload_ GUARDED_BY(s_->mu_) = 0;
  std::uint64_t RxPayload_ GUARDED_BY(s_->mu_) = 0;
  std::uint64_t DupTxPayload_ GUARDED_BY(s_->mu_) = 0;  // copies' payload sent (TunnelStat)
  std::uint64_t DupRxPayload_ GUARDED_BY(s_->mu_) = 0;  // payload its stream had already
  std::deque<Frame> copies_ GUARDED_BY(s_->mu_);        // copies of other lanes' quick frames
  std::uint64_t copyBytes_ GUARDED_BY(s_->mu_) = 0;     // their sizes
  bool stalled_ GUARDED_BY(s_->mu_) = false;
  SteadyTime lastAckAt_ GUARDED_BY(s_->mu_){};  // when an acknowledgement last advanced acked_
  // Since the current rate sample began, the writer had room but nothing it could take.
  bool appLimited_ GUARDED_BY(s_->mu_) = false;
  SteadyTime lastPong_ GUARDED_BY(s_->mu_){};  // zero until the first pong
  int Stalls_ GUARDED_BY(s_->mu_) = 0;
  SteadyTime lastHeard_
      GUARDED_BY(s_->mu_);  // when a frame last arrived (the time added before the first)
  SteadyTime pingOut_
      GUARDED_BY(s_->mu_){};  // when the oldest unanswered ping was queued; zero: none
  SteadyTime lastPingAt_ GUARDED_BY(s_->mu_){};  // when the newest ping was queued
  bool silent_ GUARDED_BY(s_->mu_) = false;      // declared silent (checkSilenceLocked)
  std::deque<ctrlRec> ctrlOut_
      GUARDED_BY(s_->mu_);  // session control frames written, not confirmed, oldest first
  std::uint64_t pingerTicks_ GUARDED_BY(s_->mu_) = 0;  // completed pinger ticks (tests wait on it)
};

}  // namespace lumacord::mux
