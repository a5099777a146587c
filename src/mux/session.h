// A session carries many independent byte streams between the client (the core) and the
// accepting side (the relay) over a changing set of tunnels. One lock guards the session, its
// streams and its tunnels; every condition variable (tunnel writers, stream readers and
// writers) waits on that lock. The session holds the streams and the queues; the scheduling
// decisions are the scheduler's (scheduler.h), the tunnels' I/O is theirs (tunnel.h), and the
// tunnels reach the session through TunnelHost only.
//
// Lifetime: every task of a session (ticker, drainer, stream and tunnel tasks) holds a
// reference to it, and a tunnel holds its session, so a session lives until Close() (or,
// in the core, for the whole process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mux/budget.h"
#include "mux/frame.h"
#include "mux/hello.h"
#include "mux/lock.h"
#include "mux/scheduler.h"
#include "mux/stream.h"
#include "mux/tunnel.h"
#include "mux/tunnel_stat.h"
#include "net/conn.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::mux {

inline constexpr std::chrono::seconds kTunnelReadTimeout{8};    // per frame
inline constexpr std::chrono::seconds kTunnelWriteTimeout{20};  // per batch, flush included

// Accepting side: reaches a stream's target. An error resets the stream. It should return
// within a bounded time: the stream's place and a dial slot stay taken until it has.
using DialFn = std::function<Result<std::unique_ptr<net::Conn>>(std::string_view target)>;
// Accepting side: one line on a stream reset for a limit of the process (never a target).
using ReportFn = std::function<void(std::string_view line)>;

// Remembered ids of ended streams are forgotten after this long, or when a session holds
// more than kMaxClosedIds of them (the oldest first). Ids a stream never had are not kept.
inline constexpr std::chrono::seconds kClosedIdMemory{300};
inline constexpr std::size_t kMaxClosedIds = 4096;
// Accepting side: a stream whose frames came before its open frame (they may travel on a
// faster tunnel) waits this long for it, without tasks, and is reset if it never comes.
inline constexpr std::chrono::seconds kUnopenedStreamLife{10};
// Accepting side: reset frames per ticker period for stream ids that this side refuses or
// does not know; the ones beyond are dropped, the peer's frames alone are answered no more.
inline constexpr int kUnknownResetsPerTick = 64;
inline constexpr std::chrono::seconds kTickerPeriod{1};
// The ticker repeats a stream's window announcement once the last one is older than this.
inline constexpr std::chrono::seconds kWindowRepeatAge{2};
inline constexpr std::chrono::seconds kDrainerPeriod{10};
// A drain phase runs when some tunnel has more than this in flight at the drainer's round
// and measured its minimum round trip kMinRttRefresh or longer ago.
inline constexpr std::uint64_t kDrainTriggerBytes = 98304;

struct SessionOptions {
  // Time of every decision (ticker, drainer, stall rule, samples); null means systemClock().
  // Connection deadlines always run on the real clock. The session shares ownership, so the
  // clock outlives every task that sleeps on it.
  std::shared_ptr<Clock> clock;
  // Accepting side only: reaches stream targets. Without it every dial fails.
  DialFn Dial;
  // Time to write one chunk to a stream's local connection.
  std::chrono::nanoseconds streamWriteTimeout = kStreamWriteTimeout;
  // Time a tunnel may go without a single arriving frame, and may take to write a batch.
  std::chrono::nanoseconds tunnelReadTimeout = kTunnelReadTimeout;
  std::chrono::nanoseconds tunnelWriteTimeout = kTunnelWriteTimeout;
  // Accepting side: streams held at once; a peer's stream beyond it is reset at its first
  // frame. A reset stream keeps its place until its dial has returned. Zero: no limit.
  int maxStreams = 0;
  // Accepting side: a budget of streams shared with other sessions (the process's); a
  // stream that finds it used up is reset like one beyond maxStreams. Null: none.
  std::shared_ptr<StreamBudget> sharedStreams;
  // Accepting side: dials under way at once (each counted until DialFn has returned, also
  // when its stream was reset meanwhile). Opens beyond it wait, without a task, in the order
  // they came, until a dial ends; a stream reset while waiting leaves the queue. Zero: none.
  int maxDials = 0;
  // Accepting side: dials under way over every session that shares it (the process's); an
  // open that finds it full when its dial would start is reset and reported. Null: none.
  std::shared_ptr<DialBudget> sharedDials;
  // Accepting side: told of streams reset for a limit of the process, at most once per
  // ticker period (the rest are counted in the next report). Called with the session lock
  // held: it must not call into the session. Null: not told.
  ReportFn report;
  // Cost (frameCostBytes) of the frames received from the peer and not yet written out,
  // over all streams. A frame that would pass it resets its stream (a peer keeping to the
  // windows of few streams stays below it). Zero: no limit beyond each stream's own.
  std::uint64_t maxHeldBytes = 0;
  // Cost (frameCostBytes) of the sequenced frames queued or in flight towards the peer,
  // over all streams: a stream reader waits before it queues more, so the last one queued
  // may pass it by one frame. Zero: no limit beyond each stream's window.
  std::uint64_t maxQueuedBytes = 0;
  // Control frames (windows, resets) queued for any tunnel; a window announcement beyond it
  // is left to the ticker's repetition, a reset is dropped. Zero: no limit.
  std::size_t maxCtrlFrames = 0;
  // Quick frames go twice while their link stutters (Scene::copyLane). False only to measure
  // what the copies bring (the programs' LUMACORD_NO_DUPLICATES).
  bool copyQuick = true;
};

class Session final : public std::enable_shared_from_this<Session>, private TunnelHost {
 public:
  // Creates a session and starts its background tasks. client: this side opens streams.
  static std::shared_ptr<Session> NewSession(bool client, const SessionId& id,
                                             SessionOptions opts = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionId ID;
  const bool Client;

  // Client side: opens a stream to target (host:port, or a special target of the relay)
  // carried over conn, and returns at once. On success the session owns conn (moved from),
  // carries it and closes it; the peer dials the target, and if that fails a reset arrives
  // later and closes conn. On error conn is left untouched with the caller: "Sitzung beendet"
  // after Close(), or a target longer than a frame payload.
  [[nodiscard]] Status OpenStream(std::string_view target, std::unique_ptr<net::Conn>&& conn);

  // Adds a connection that has passed the hello as a tunnel named `name` and starts its
  // reader, writer and pinger. On a closed session the connection is closed at once and the
  // returned tunnel is already dead.
  std::shared_ptr<Tunnel> AddTunnel(std::unique_ptr<net::Conn> c, std::string name);

  // One record per live tunnel, sorted by name.
  std::vector<TunnelStat> Stats() const;

  // Keeps the tunnels of `link` (a tunnel name up to its last '#', see linkOfTunnel) in
  // reserve, or ends that: a standby link's tunnels stay up and pinged, but take no data
  // frames while a tunnel of a link that is not on standby is usable (neither dead, stalled
  // nor silent); when none is, they carry everything, and give it back once one is again.
  // Holds for tunnels of the link that come later too.
  void setLinkStandby(const std::string& link, bool standby);

  // Resets every stream without telling the peer and drops all queued stream frames (for a
  // server that no longer holds this session). Control frames stay queued.
  void ResetStreams();

  int TunnelCount() const;

  // Streams held: neither ended nor reset, and reset ones whose dial has not yet returned.
  int StreamCount() const;
  // Cost (frameCostBytes) of the frames received and held for streams (not yet written out).
  std::uint64_t HeldBytes() const;
  // Cost of the sequenced frames queued or in flight towards the peer.
  std::uint64_t QueuedBytes() const;
  // When the last tunnel went away (the creation time until a first tunnel came and went).
  SteadyTime GoneSince() const;

  // Ends the session: no new streams or tunnels, every stream reset without a reset frame,
  // every tunnel killed, the background tasks stopped. Idempotent.
  void Close();

 private:
  friend struct SessionTestPeer;

  Session(bool client, const SessionId& id, SessionOptions opts);
  void start();

  // TunnelHost: what the tunnels use. REQUIRES: mu_ held, for every ...Locked one.
  Clock& clock() const override { return clock_; }
  SteadyTime epoch() const override { return epoch_; }
  Nanos tunnelReadTimeout() const override { return opts_.tunnelReadTimeout; }
  Nanos tunnelWriteTimeout() const override { return opts_.tunnelWriteTimeout; }
  Scene sceneLocked(SteadyTime now) const override REQUIRES(mu_);
  std::size_t slotLocked(const Tunnel& t) const override REQUIRES(mu_);
  SteadyTime drainUntilLocked() const override REQUIRES(mu_) { return drainUntil_; }
  bool hasSeqLocked() const override REQUIRES(mu_) { return !retx_.empty() || !ready_.empty(); }
  bool hasQuickLocked() const override REQUIRES(mu_) { return quickFrames_ > 0; }
  bool hasBulkLocked() const override REQUIRES(mu_) {
    return !retx_.empty() || bulkStreamLocked() < ready_.size();
  }
  Frame popQuickLocked() override REQUIRES(mu_);
  Frame popBulkLocked() override REQUIRES(mu_);
  void requeueSeqLocked(std::vector<Frame>&& frames) override REQUIRES(mu_);
  bool hasCtrlLocked() const override REQUIRES(mu_) { return !ctrl_.empty(); }
  Frame popCtrlLocked() override REQUIRES(mu_);
  void requeueCtrlLocked(std::vector<Frame>&& frames) override REQUIRES(mu_);
  bool receiveLocked(Frame&& f) override REQUIRES(mu_);
  bool copiesQuick() const override { return opts_.copyQuick; }
  void queueCopyLocked(std::size_t slot, const Frame& f) override REQUIRES(mu_);
  void sendBudgetFreedLocked() override REQUIRES(mu_) {
    if (budgetWaiters_ > 0) budgetCond_.notify_all();
  }
  // A waiting writer that may take a sequenced frame now (more follow by the writers' own
  // hand-on when they leave frames behind).
  void wakeSeqTakerLocked() override REQUIRES(mu_);
  void tunnelGoneLocked(const Tunnel& t) override REQUIRES(mu_);

  // The next frame: retransmissions first, then the streams in turn. REQUIRES: hasSeqLocked().
  Frame popSeqLocked() REQUIRES(mu_);
  // A data frame of a stream whose peer reported it delivered (Stream::reportedDelivered).
  bool reportedDeliveredLocked(const Frame& f) const REQUIRES(mu_);
  // Leaves out the retransmissions of `stream` that its peer has reported delivered.
  void dropReportedRetxLocked(std::uint32_t stream) REQUIRES(mu_);
  // Sizes of the frames popQuickLocked and popBulkLocked would return; 0 when none is queued.
  std::uint64_t quickHeadSizeLocked() const REQUIRES(mu_);
  std::uint64_t bulkHeadSizeLocked() const REQUIRES(mu_);
  // False for a frame of a stream that had it already (delivered, waiting, or ended): a copy
  // sent twice, or a needless retransmission. Such a frame is dropped without any charge.
  bool handleSeqLocked(Frame&& f) REQUIRES(mu_);
  void handleWindowLocked(const Frame& f) REQUIRES(mu_);
  void handleResetLocked(const Frame& f) REQUIRES(mu_);

  // Stream state changes. REQUIRES: mu_ held; the caller keeps st alive.
  void enqueueLocked(const std::shared_ptr<Stream>& st, std::uint8_t kind, Payload payload)
      REQUIRES(mu_);
  void queueWinLocked(Stream& st) REQUIRES(mu_);
  void resetLocked(Stream& st, bool sendReset) REQUIRES(mu_);
  void finishLocked(Stream& st) REQUIRES(mu_);
  void forgetStreamLocked(Stream& st) REQUIRES(mu_);
  // Drops the frames the stream holds from the peer and their cost.
  void dropHeldLocked(Stream& st) REQUIRES(mu_);
  // A held frame of st has been written out or consumed.
  void releaseHeldLocked(Stream& st, const Frame& f) REQUIRES(mu_);
  // Acts on the frame that is next in order. REQUIRES: f's sequence number is st->nextSeq.
  void deliverInOrderLocked(const std::shared_ptr<Stream>& st, Frame&& f) REQUIRES(mu_);
  // Index in ready_ of the first stream whose next frame is quick (or is not, for
  // bulkStreamLocked); ready_.size() when there is none.
  std::size_t quickStreamLocked() const REQUIRES(mu_);
  std::size_t bulkStreamLocked() const REQUIRES(mu_);
  // Takes the next frame of ready_[i], which goes to the back of ready_ if it has more.
  Frame takeFromReadyLocked(std::size_t i) REQUIRES(mu_);
  // Drops every queued sequenced frame (retx_ and the pend lists of ready_).
  void dropQueuedLocked() REQUIRES(mu_);
  void tickLocked(SteadyTime now) REQUIRES(mu_);

  // Wake-ups of tunnel writers, each waiting on its own condition variable so that work for
  // one tunnel does not wake all of them. REQUIRES: mu_ held.
  // A waiting writer that may carry the session's control frames now.
  void wakeAnyWriterLocked() REQUIRES(mu_);
  // Every waiting writer: windows or the choice of the fastest tunnel may have changed.
  void wakeAllWritersLocked() REQUIRES(mu_);

  // Tasks.
  void streamReader(std::shared_ptr<Stream> st);
  void streamWriter(std::shared_ptr<Stream> st);
  void dialStream(std::shared_ptr<Stream> st);
  void ticker(SteadyTime firstRound);
  void drainer(SteadyTime firstRound);
  // One drain round: a drain phase if some tunnel has much in flight.
  void drainRound();

  // False when no thread could be had; the caller resets the stream.
  [[nodiscard]] bool startStreamTask(void (Session::*task)(std::shared_ptr<Stream>),
                                     std::shared_ptr<Stream> st);
  // Accepting side: the stream for a frame of an id not held, or null when none may be made
  // (refused ids are answered with a rate-limited reset). REQUIRES: mu_ held.
  std::shared_ptr<Stream> newPeerStreamLocked(std::uint32_t id) REQUIRES(mu_);
  // Queues a reset for an id this side refuses or does not know, within the rate limit.
  void refuseIdLocked(std::uint32_t id) REQUIRES(mu_);
  // The share of the tunnel's link, made when its first tunnel comes. REQUIRES: mu_ held.
  std::shared_ptr<LinkShare> linkShareLocked(const std::string& tunnelName, SteadyTime now)
      REQUIRES(mu_);
  // Accepting side, at the stream's open frame: starts its dial, or queues it when
  // maxDials are under way. REQUIRES: mu_ held.
  void requestDialLocked(const std::shared_ptr<Stream>& st) REQUIRES(mu_);
  // Takes the process's dial slot and starts the dial task; resets the stream when either
  // cannot be had. REQUIRES: mu_ held.
  void startDialLocked(const std::shared_ptr<Stream>& st) REQUIRES(mu_);
  // The dial of st has returned: its slots go back, a stream reset meanwhile gives its
  // place back, and waiting opens get the free dial slots. REQUIRES: mu_ held.
  void dialEndedLocked(Stream& st) REQUIRES(mu_);
  // Reports a stream reset for a limit of the process (`why`: the limit), within the rate.
  // REQUIRES: mu_ held.
  void reportLocked(const std::string& why) REQUIRES(mu_);
  // Queues a control frame for any tunnel unless maxCtrlFrames are queued. REQUIRES: mu_.
  bool pushCtrlLocked(Frame f) REQUIRES(mu_);
  // Room left in ctrl_ under maxCtrlFrames (SIZE_MAX without a limit). REQUIRES: mu_ held.
  std::size_t ctrlRoomLocked() const REQUIRES(mu_);
  // Cost of the sequenced frames queued or in flight; compared with maxQueuedBytes.
  std::uint64_t queuedCostLocked() const REQUIRES(mu_);
  bool sendBudgetFullLocked() const REQUIRES(mu_) {
    return opts_.maxQueuedBytes > 0 && queuedCostLocked() >= opts_.maxQueuedBytes;
  }

  // Constant after construction.
  const SessionOptions opts_;  // opts_.clock is set
  Clock& clock_;               // *opts_.clock
  const SteadyTime epoch_;     // ping timestamps count nanoseconds from here
  Event stop_;                 // fired by Close(): ends the ticker and the drainer

  // State below is protected by mu_ (TunnelHost's).
  std::vector<std::shared_ptr<Tunnel>> tunnels_ GUARDED_BY(mu_);
  std::map<std::string, std::weak_ptr<LinkShare>> links_
      GUARDED_BY(mu_);                                  // by link name; gone with its tunnels
  std::set<std::string> standbyLinks_ GUARDED_BY(mu_);  // names of links on standby
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_
      GUARDED_BY(mu_);                                  // neither ended nor reset
  ClosedIds closedIDs_ GUARDED_BY(mu_){kMaxClosedIds};  // ended streams and when
  int lingering_ GUARDED_BY(mu_) =
      0;  // streams reset while dialing: they hold their places until it returns
  int dialsInFlight_ GUARDED_BY(mu_) = 0;  // dials whose DialFn has not returned
  std::deque<std::shared_ptr<Stream>> dialQueue_
      GUARDED_BY(mu_);                           // opens waiting for a dial slot, oldest first
  int reportsThisTick_ GUARDED_BY(mu_) = 0;      // reports made in this ticker period
  int unreported_ GUARDED_BY(mu_) = 0;           // resets not reported for the rate limit
  std::string unreportedWhy_ GUARDED_BY(mu_);    // the reason of the last of them
  std::uint64_t heldBytes_ GUARDED_BY(mu_) = 0;  // sum of the streams' heldBytes
  int unknownResets_ GUARDED_BY(mu_) = 0;        // refusal resets queued in this ticker period
  int budgetWaiters_ GUARDED_BY(mu_) = 0;        // stream readers waiting on budgetCond_
  std::condition_variable budgetCond_;           // the send budget has room again
  std::uint32_t nextID_ GUARDED_BY(mu_) = 1;
  std::deque<Frame> retx_ GUARDED_BY(mu_);  // sequenced frames to send again, first
  std::deque<std::shared_ptr<Stream>> ready_
      GUARDED_BY(mu_);                           // streams with pend frames, round robin
  std::uint64_t qBytes_ GUARDED_BY(mu_) = 0;     // sizes of frames in retx_ and ready streams' pend
  std::uint64_t qCost_ GUARDED_BY(mu_) = 0;      // their cost (frameCostBytes)
  std::size_t quickFrames_ GUARDED_BY(mu_) = 0;  // sum of the ready streams' quickPend
  std::deque<Frame> ctrl_ GUARDED_BY(mu_);       // frameReset / frameWindow for any tunnel
  bool closed_ GUARDED_BY(mu_) = false;
  SteadyTime goneSince_ GUARDED_BY(mu_);
  SteadyTime drainUntil_ GUARDED_BY(mu_){};  // end of the current drain phase; zero when none ran
  std::uint64_t tickerRounds_ GUARDED_BY(mu_) = 0;   // completed ticker rounds (tests wait on it)
  std::uint64_t drainerRounds_ GUARDED_BY(mu_) = 0;  // completed drainer rounds (tests wait on it)
};

}  // namespace lumacord::mux
