/*
 * Provides the real clock and a manually advanced one behind the same interface. A manual sleeper
 * puts a Notifier on its own stack and registers it with the clock and, if given, the stop event.
 * Either side pokes it, after which the sleeper checks both conditions again.
 */
#include "util/clock.h"

#include <algorithm>
#include <thread>

namespace lumacord {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool sleepUntil(SteadyTime t, const Event* stop) override {
    if (stop == nullptr) {
      std::this_thread::sleep_until(t);
      return true;
    }
    // waitUntil() returns true when the event fired, so the negation reports that the time was
    // reached.
    return !stop->waitUntil(t);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : now_(SteadyTime(std::chrono::hours(1000))),
      wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

bool ManualClock::sleepUntil(SteadyTime t, const Event* stop) {
  Notifier n;
  {
    // Checking the time and registering under one lock means that an advance() in between cannot
    // be missed.
    std::lock_guard lock(mu_);
    if (now_ >= t) return true;
    waiting_.push_back(&n);
    ++sleepCalls_;
  }
  if (stop) stop->subscribe(&n);
  bool reached = false;
  for (;;) {
    // The stop event is checked before the time, so it wins when both hold.
    if (stop && stop->fired()) break;
    {
      std::lock_guard lock(mu_);
      if (now_ >= t) {
        reached = true;
        break;
      }
    }
    // A poke that arrives after the checks above is remembered by the notifier, so this wait
    // returns at once.
    n.waitUntil(kForever);
  }
  // The notifier dies with this call, so both lists must drop its address before returning.
  if (stop) stop->unsubscribe(&n);
  std::lock_guard lock(mu_);
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &n), waiting_.end());
  return reached;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  for (Notifier* n : waiting_) n->poke();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

int ManualClock::sleepCalls() const {
  std::lock_guard lock(mu_);
  return sleepCalls_;
}

bool ManualClock::waitForSleepCalls(int n, std::chrono::milliseconds limit) const {
  // The limit runs on the real clock, since the manual one may be standing still.
  auto end = std::chrono::steady_clock::now() + limit;
  while (sleepCalls() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool ManualClock::waitForSleepers(int n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (sleepers() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace lumacord
