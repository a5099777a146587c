#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/clock.h"
#include "util/event.h"
#include "util/random.h"

namespace lumacord {
namespace {

using namespace std::chrono_literals;

TEST(Event, FireWakesWaitersAndStaysFired) {
  Event e;
  EXPECT_FALSE(e.fired());
  std::atomic<int> woke = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      e.wait();
      ++woke;
    });
  e.fire();
  e.fire();  // a second fire changes nothing
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(e.waitFor(0s));
}

TEST(Event, DeadlinePassesWithinMargin) {
  Event e;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.waitFor(50ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);
  // A deadline in the past only looks.
  EXPECT_FALSE(e.waitUntil(std::chrono::steady_clock::now() - 1s));
}

TEST(Event, WaitEitherReportsWhichFired) {
  Event a, b;
  EXPECT_EQ(Event::waitEither(a, b, Event::deadlineAfter(20ms)), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.fire();
  });
  EXPECT_EQ(Event::waitEither(a, b, kForever), 1);
  t.join();
  a.fire();
  EXPECT_EQ(Event::waitEither(a, b, kForever), 0);  // both fired: a wins
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsReached) {
  ManualClock clock;
  std::atomic<bool> done = false;
  std::thread t([&] {
    EXPECT_TRUE(clock.sleepFor(300s));
    done = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(299s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(done);
}

TEST(ManualClock, StopEventEndsSleepEarly) {
  ManualClock clock;
  Event stop;
  std::thread t([&] { EXPECT_FALSE(clock.sleepFor(1h, &stop)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.fire();
  t.join();
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(Random, FreshBytesEachCall) {
  auto a = randomBytes(16), b = randomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lumacord
