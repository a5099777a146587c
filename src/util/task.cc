#include "util/task.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumacord {
namespace {

// Tasks that have not yet returned and released what they captured.
struct RunningTasks {
  std::mutex mu;
  std::condition_variable idle;
  long count = 0;  // guarded by mu
};

RunningTasks& runningTasks() {
  static auto* r = new RunningTasks;  // never destroyed: detached tasks may outlive main()
  return *r;
}

}  // namespace

void startTask(std::string_view /*name*/, std::function<void()> fn) {
  RunningTasks& r = runningTasks();
  {
    std::lock_guard lock(r.mu);
    ++r.count;
  }
  std::thread t([fn = std::move(fn), &r]() mutable {
    fn();
    fn = nullptr;  // what the task owns goes before it counts as ended
    // So does OpenSSL's state for this thread, which it would otherwise free only at the
    // thread's exit, after the count.
    OPENSSL_thread_stop();
    std::lock_guard lock(r.mu);
    if (--r.count == 0) r.idle.notify_all();
  });
  t.detach();
}

bool tasksIdle(std::chrono::milliseconds limit) {
  RunningTasks& r = runningTasks();
  std::unique_lock lock(r.mu);
  return r.idle.wait_for(lock, limit, [&] { return r.count == 0; });
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace lumacord
