// Test access to a session's inner state and to the entry points its tunnels use, plus a
// minimal tunnel: a pump that moves frames from one session straight into another.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "test_conns.h"

namespace lumacord::mux {

// Closes s, lets go of it and waits until every task of the session has ended (they hold
// the last references). A session that does not go away has a task that never ends.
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
  void receiveLocked(Frame f) {
    switch (f.T) {
      case frameSeq:
        s.handleSeqLocked(std::move(f));
        break;
      case frameWindow:
        s.handleWindowLocked(f);
        break;
      case frameReset:
        s.handleResetLocked(f);
        break;
      default:
        break;
    }
  }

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
          std::unique_lock lock(from.mu_);
          from.cond_.wait_for(lock, std::chrono::milliseconds(5),
                              [&] { return from.hasSeqLocked() || !from.ctrl_.empty(); });
          for (auto& f : from.ctrl_) batch.push_back(std::move(f));
          from.ctrl_.clear();
          while (from.hasSeqLocked()) batch.push_back(from.popSeqLocked());
        }
        std::lock_guard lock(to.mu_);
        for (auto& f : batch) dst.receiveLocked(std::move(f));
      }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
};

}  // namespace lumacord::mux
