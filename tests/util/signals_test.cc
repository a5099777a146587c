#include "util/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace lumacord {
namespace {

// One test only: the notification is once per process.
TEST(NotifySignals, HandsEachSignalToTheTaskInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  ASSERT_TRUE(notifySignals({SIGUSR1, SIGUSR2}, [&](int sig) {
    std::lock_guard lock(mu);
    got.push_back(sig);
    cv.notify_all();
  }));
  ASSERT_EQ(::raise(SIGUSR1), 0);  // would end the process without the handler
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR1}));
  EXPECT_FALSE(notifySignals({SIGUSR1}, [](int) {}));
}

}  // namespace
}  // namespace lumacord
