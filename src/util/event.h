// A one-shot signal, like a closed channel: once fired it stays fired, and every wait on it
// returns at once. Waits take absolute deadlines on the steady clock; a deadline in the past
// means "look and return now".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace lumacord {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kForever = SteadyTime::max();

// A wake-up point that several events (and the manual clock) can poke. Used to wait for the
// first of several things.
class Notifier {
 public:
  void poke();
  // Waits until poked or until the deadline; consumes the poke. Returns false on deadline.
  bool waitUntil(SteadyTime deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;  // guarded by mu_
};

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the event; later calls do nothing. Safe from any thread.
  void fire();
  bool fired() const { return state_->fired.load(std::memory_order_acquire); }

  // Returns true when the event fired, false when the deadline passed first.
  bool waitUntil(SteadyTime deadline) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(deadlineAfter(d));
  }
  void wait() const { waitUntil(kForever); }

  // Waits for whichever of a and b fires first. Returns 0 for a, 1 for b, -1 at the deadline.
  // When both have fired, a wins.
  static int waitEither(const Event& a, const Event& b, SteadyTime deadline);

  // Registers n to be poked when the event fires (at once if it has fired). The caller must
  // unsubscribe before n is destroyed.
  void subscribe(Notifier* n) const;
  void unsubscribe(Notifier* n) const;

  template <class Rep, class Period>
  static SteadyTime deadlineAfter(std::chrono::duration<Rep, Period> d) {
    auto now = std::chrono::steady_clock::now();
    if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(kForever - now)) {
      return kForever;
    }
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  struct State {
    std::atomic<bool> fired{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Notifier*> subscribers;  // guarded by mu
  };
  std::unique_ptr<State> state_;
};

}  // namespace lumacord
