// Time as the decision logic sees it. Production code uses systemClock(); tests inject a
// ManualClock and move time forward by hand, so that windows of seconds or minutes are
// tested in microseconds.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "util/event.h"

namespace lumacord {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;

  // Monotonic time.
  virtual SteadyTime now() const = 0;
  // Wall-clock time (file time stamps, URLs that carry the time).
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Sleeps until now() >= t. Returns false early when `stop` (if given) fires.
  virtual bool sleepUntil(SteadyTime t, const Event* stop = nullptr) = 0;

  bool sleepFor(Duration d, const Event* stop = nullptr) { return sleepUntil(now() + d, stop); }
};

// The process's real clock.
Clock& systemClock();

// A clock that moves only when told. Sleepers wake when advance() reaches their time.
class ManualClock final : public Clock {
 public:
  ManualClock();
  SteadyTime now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  bool sleepUntil(SteadyTime t, const Event* stop = nullptr) override;

  void advance(Duration d);
  // Number of threads currently inside sleepUntil (lets a test wait until a loop sleeps).
  int sleepers() const;
  // Blocks (in real time, at most `limit`) until at least n threads sleep. Returns success.
  bool waitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Number of sleepUntil calls that have gone to sleep so far (lets a test step a loop: wait
  // for its n-th sleep, change the world, advance).
  int sleepCalls() const;
  bool waitForSleepCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  SteadyTime now_;                              // guarded by mu_
  std::chrono::system_clock::time_point wall_;  // guarded by mu_
  std::vector<Notifier*> waiting_;              // guarded by mu_
  int sleepCalls_ = 0;                          // guarded by mu_
};

}  // namespace lumacord
