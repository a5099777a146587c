// Test access to a session's inner state and to the entry points its tunnels use, plus a
// minimal tunnel: a pump that moves frames from one session straight into another.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "net/mem_pipe.h"
#include "test_conns.h"

namespace lumacord::mux {

// Closes s, lets go of it and waits until every task of the session has ended (they hold
// the last references). A session that does not go away has a task that never ends. (What
// the tasks use, the clock included, they co-own; nothing here depends on them having let go.)
inline void closeAndWait(std::shared_ptr<Session>& s) {
  s->Close();
  std::weak_ptr<Session> w = s;
  s.reset();
  EXPECT_TRUE(testing::eventually([&] { return w.expired(); })) << "a session task never ended";
}

struct SessionTestPeer {
  explicit SessionTestPeer(Session& session) : s(session) {}
  Session& s;

  template <class F>
  auto withLock(F f) {
    std::lock_guard lock(s.mu_);
    return f();
  }

  // Hands one arriving frame to the session as a tunnel reader would.
  void receive(Frame f) {
    std::lock_guard lock(s.mu_);
    receiveLocked(std::move(f));
  }
  // A sequenced frame as above: false when the stream had it already (receiveLocked).
  bool receiveSeq(Frame f) {
    std::lock_guard lock(s.mu_);
    return s.receiveLocked(std::move(f));
  }
  void receiveLocked(Frame f) { s.receiveLocked(std::move(f)); }

  // Takes every sequenced frame that is queued, in scheduling order.
  std::vector<Frame> popAllSeq() {
    std::lock_guard lock(s.mu_);
    std::vector<Frame> out;
    while (s.hasSeqLocked()) out.push_back(s.popSeqLocked());
    return out;
  }
  // Takes the session's control queue.
  std::vector<Frame> takeCtrl() {
    std::lock_guard lock(s.mu_);
    std::vector<Frame> out(std::make_move_iterator(s.ctrl_.begin()),
                           std::make_move_iterator(s.ctrl_.end()));
    s.ctrl_.clear();
    return out;
  }
  void pushCtrl(Frame f) {
    std::lock_guard lock(s.mu_);
    s.ctrl_.push_back(std::move(f));
  }
  void pushRetx(Frame f) {
    std::lock_guard lock(s.mu_);
    s.qBytes_ += f.size();
    s.qCost_ += frameCostBytes(f);
    s.retx_.push_back(std::move(f));
  }

  std::uint64_t qBytes() {
    return withLock([&] { return s.qBytes_; });
  }
  std::size_t retxSize() {
    return withLock([&] { return s.retx_.size(); });
  }
  std::size_t readySize() {
    return withLock([&] { return s.ready_.size(); });
  }
  std::size_t ctrlSize() {
    return withLock([&] { return s.ctrl_.size(); });
  }
  bool hasSeq() {
    return withLock([&] { return s.hasSeqLocked(); });
  }
  bool hasQuick() {
    return withLock([&] { return s.hasQuickLocked(); });
  }
  // Queues `frames` data frames of `payload` bytes for a stream of this peer's own (made at
  // its first use, not entered in the session's map) as the stream's reader would, so that
  // its first kQuickStreamBytes are quick.
  std::shared_ptr<Stream> queueData(std::uint32_t id, std::size_t payload, int frames) {
    std::lock_guard lock(s.mu_);
    auto& st = streams_[id];
    if (!st) st = std::make_shared<Stream>(id);
    for (int i = 0; i < frames; ++i) {
      s.enqueueLocked(st, kindData, Payload::copyOf(Bytes(payload, 'q')));
      st->sentBytes += payload;
    }
    return st;
  }
  void reset(Stream& st) {
    std::lock_guard lock(s.mu_);
    s.resetLocked(st, false);
  }
  // Takes the quick frames, then the bulk ones, as the lanes and the other tunnels would.
  std::vector<Frame> popQuick() {
    std::lock_guard lock(s.mu_);
    std::vector<Frame> out;
    while (s.hasQuickLocked()) out.push_back(s.popQuickLocked());
    return out;
  }
  std::vector<Frame> popBulk() {
    std::lock_guard lock(s.mu_);
    std::vector<Frame> out;
    while (s.hasBulkLocked()) out.push_back(s.popBulkLocked());
    return out;
  }
  bool closedId(std::uint32_t id) {
    return withLock([&] { return s.closedIDs_.contains(id); });
  }
  std::shared_ptr<Stream> stream(std::uint32_t id) {
    return withLock([&]() -> std::shared_ptr<Stream> {
      auto it = s.streams_.find(id);
      return it == s.streams_.end() ? nullptr : it->second;
    });
  }
  std::uint64_t tickerRounds() {
    return withLock([&] { return s.tickerRounds_; });
  }
  // Waits (real time) until the ticker has finished a round after the call.
  bool waitTickerRound(std::uint64_t after) {
    return testing::eventually([&] { return tickerRounds() > after; });
  }

  // --- Tunnels ---

  // A tunnel entered into the session without its reader, writer and pinger, so that a test
  // drives it by hand. Its connection is one end of an in-memory pair kept by this peer.
  std::shared_ptr<Tunnel> addBareTunnel(const std::string& name) {
    auto [near, far] = net::memPipe();
    farEnds_.push_back(std::move(far));
    std::shared_ptr<TunnelHost> host(s.shared_from_this(), static_cast<TunnelHost*>(&s));
    std::lock_guard lock(s.mu_);
    auto t = std::make_shared<Tunnel>(std::move(host), std::move(near), name, s.clock_.now(),
                                      s.linkShareLocked(name, s.clock_.now()));
    s.tunnels_.push_back(t);
    return t;
  }

  // A copy of the scheduling and health state of a tunnel.
  struct TunnelView {
    std::uint64_t sent, acked, recvd, ackSnt, txPayload, rxPayload;
    std::vector<std::uint64_t> unackedEnds;
    std::vector<Frame> ctrl;
    bool dead, stalled;
    int stalls;
    Health h;
    SteadyTime lastAckAt, lastPong;
    std::uint64_t window;
    bool mayTake;
    bool silent, pongOverdue, takesCtrl;
    std::vector<Frame> ctrlOut;  // session control frames not yet confirmed
  };
  TunnelView view(Tunnel& t) {
    std::lock_guard lock(s.mu_);
    t.sameLock(s);
    const TunnelLedger& l = t.ledgerLocked();
    const SteadyTime now = s.clock_.now();
    TunnelView v{l.sent,
                 l.acked,
                 l.recvd,
                 l.ackSnt,
                 l.txPayload,
                 l.rxPayload,
                 {},
                 {},
                 l.dead,
                 l.stalled,
                 l.stalls,
                 l.h,
                 l.lastAckAt,
                 l.lastPong,
                 t.windowLocked(now),
                 t.mayTakeLocked(now),
                 l.silent,
                 t.pongOverdueLocked(now),
                 t.takesSessionCtrlLocked(now),
                 {}};
    for (const auto& r : l.unacked) v.unackedEnds.push_back(r.end);
    for (const auto& r : l.ctrlOut) v.ctrlOut.push_back(r.f);
    v.ctrl.assign(t.ownCtrlLocked().begin(), t.ownCtrlLocked().end());
    return v;
  }
  bool takesQuick(Tunnel& t) {
    return withLock([&] { return t.takesQuickLocked(s.clock_.now()); });
  }
  double linkRate(Tunnel& t) {
    std::lock_guard lock(s.mu_);
    return t.linkLocked().h.rate;
  }
  // Setters of a tunnel's ledger (the one private access to a tunnel left here).
  void setHealth(Tunnel& t, Nanos srtt, Nanos minRTT, double rate) {
    std::lock_guard lock(s.mu_);
    t.ledger_.h.srtt = srtt;
    t.ledger_.h.minRTT = minRTT;
    t.ledger_.h.rate = rate;
    t.link_->h.rate = rate;  // and its link's (the share is the session's)
  }
  void setMinAt(Tunnel& t, SteadyTime at) {
    std::lock_guard lock(s.mu_);
    t.ledger_.h.minAt = at;
  }
  void setSentAcked(Tunnel& t, std::uint64_t sent, std::uint64_t acked) {
    std::lock_guard lock(s.mu_);
    t.ledger_.sent = sent;
    t.ledger_.acked = acked;
  }
  void setStalled(Tunnel& t, bool stalled) {
    std::lock_guard lock(s.mu_);
    t.ledger_.stalled = stalled;
  }
  void setLastPong(Tunnel& t, SteadyTime at) {
    std::lock_guard lock(s.mu_);
    t.ledger_.lastPong = at;
  }
  // When the oldest unanswered ping was queued (zero: none) and when a frame last arrived.
  void setPingOut(Tunnel& t, SteadyTime at) {
    std::lock_guard lock(s.mu_);
    t.ledger_.pingOut = at;
    t.ledger_.lastPingAt = at;
  }
  void setLastHeard(Tunnel& t, SteadyTime at) {
    std::lock_guard lock(s.mu_);
    t.ledger_.lastHeard = at;
  }
  // Queues a ping as the pinger would; returns its stamp.
  std::uint64_t ping(Tunnel& t) {
    std::lock_guard lock(s.mu_);
    t.queuePingLocked(s.clock_.now());
    return t.ownCtrlLocked().back().A;
  }
  void checkSilence(Tunnel& t) {
    std::lock_guard lock(s.mu_);
    t.checkSilenceLocked(s.clock_.now());
  }
  // Makes the tunnel take every sequenced frame it may, as its writer would (no I/O).
  std::vector<Frame> gatherBatch(Tunnel& t) {
    std::lock_guard lock(s.mu_);
    std::vector<Frame> batch;
    t.gatherBatchLocked(batch, s.clock_.now());
    return batch;
  }
  // Hands an arriving frame to the tunnel as its reader would, then applies the
  // acknowledgement rule with the reader's buffer dry or not.
  void arrive(Tunnel& t, Frame f, bool readerDry = true) {
    std::lock_guard lock(s.mu_);
    t.arriveLocked(std::move(f), s.clock_.now(), readerDry);
  }
  void checkStall(Tunnel& t) {
    std::lock_guard lock(s.mu_);
    t.checkStallLocked(s.clock_.now());
  }
  std::vector<Frame> retx() {
    std::lock_guard lock(s.mu_);
    return {s.retx_.begin(), s.retx_.end()};
  }
  std::uint64_t pingerTicks(Tunnel& t) {
    return withLock([&] { return t.pingerTicksLocked(); });
  }
  bool waitPingerTick(Tunnel& t, std::uint64_t after) {
    return testing::eventually([&] { return pingerTicks(t) > after; });
  }
  SteadyTime drainUntil() {
    return withLock([&] { return s.drainUntil_; });
  }
  std::uint64_t drainerRounds() {
    return withLock([&] { return s.drainerRounds_; });
  }
  SteadyTime epoch() const { return s.epoch_; }

  // The ping timestamp the session would put into a ping now.
  std::uint64_t pingStamp(SteadyTime now) const {
    return static_cast<std::uint64_t>((now - s.epoch_).count());
  }

  // Moves frames from `from` into `to` until stopped: control frames first, then sequenced
  // frames, each as a tunnel would carry them (reliably, in order, no acknowledgements).
  class Pump {
   public:
    Pump(Session& from, Session& to) : thread_([this, &from, &to] { run(from, to); }) {}
    ~Pump() {
      stop_ = true;
      thread_.join();
    }

   private:
    void run(Session& from, Session& to) {
      SessionTestPeer src(from), dst(to);
      while (!stop_) {
        std::vector<Frame> batch;
        {
          std::lock_guard lock(from.mu_);
          for (auto& f : from.ctrl_) batch.push_back(std::move(f));
          from.ctrl_.clear();
          while (from.hasSeqLocked()) batch.push_back(from.popSeqLocked());
        }
        if (batch.empty()) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // nothing to carry
          continue;
        }
        std::lock_guard lock(to.mu_);
        for (auto& f : batch) dst.receiveLocked(std::move(f));
      }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

 private:
  std::vector<std::unique_ptr<net::Conn>> farEnds_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;  // queueData's
};

}  // namespace lumacord::mux
