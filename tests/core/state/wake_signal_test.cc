#include "core/state/wake_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"

namespace lumacord::core {
namespace {

TEST(WakeSignal, HoldsOnePendingWakeUp) {
  WakeSignal w;
  EXPECT_FALSE(w.take());
  w.send();
  w.send();  // dropped: one is pending
  EXPECT_TRUE(w.take());
  EXPECT_FALSE(w.take());
  w.send();
  EXPECT_TRUE(w.take());
}

// The receiver's wait: a round timer on an injected clock, cut short by a wake-up.
TEST(WakeSignal, WakesASleeperOnAManualClock) {
  ManualClock clock;
  WakeSignal w;
  bool reachedDeadline = true;
  std::thread receiver([&] {
    auto armed = w.armed();
    reachedDeadline = clock.sleepFor(std::chrono::seconds(2), armed.get());
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  w.send();
  receiver.join();
  EXPECT_FALSE(reachedDeadline);
  EXPECT_TRUE(w.take());
  // A fresh wait after consuming sleeps until its deadline.
  auto armed = w.armed();
  EXPECT_FALSE(armed->fired());
  w.send();
  EXPECT_TRUE(armed->fired());
}

}  // namespace
}  // namespace lumacord::core
