#include "util/task.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumacord {
namespace {

// Tasks that have not yet returned and released what they captured.
struct RunningTasks {
  std::mutex mu;
  std::condition_variable idle;
  long count = 0;  // guarded by mu
  long limit = 0;  // guarded by mu; zero: none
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
    if (r.limit > 0 && r.count >= r.limit) {
      throw std::system_error(EAGAIN, std::generic_category(), "task limit reached");
    }
    ++r.count;
  }
  auto ended = [&r] {
    std::lock_guard lock(r.mu);
    if (--r.count == 0) r.idle.notify_all();
  };
  std::thread t;
  try {
    t = std::thread([fn = std::move(fn), ended]() mutable {
      fn();
      fn = nullptr;  // what the task owns goes before it counts as ended
      // So does OpenSSL's state for this thread, which it would otherwise free only at the
      // thread's exit, after the count.
      OPENSSL_thread_stop();
      ended();
    });
  } catch (...) {
    ended();  // never started: it must not hold up tasksIdle()
    throw;
  }
  t.detach();
}

bool tryStartTask(std::string_view name, std::function<void()> fn) {
  try {
    startTask(name, std::move(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void setTaskLimit(long limit) {
  RunningTasks& r = runningTasks();
  std::lock_guard lock(r.mu);
  r.limit = limit;
}

long runningTaskCount() {
  RunningTasks& r = runningTasks();
  std::lock_guard lock(r.mu);
  return r.count;
}

bool tasksIdle(std::chrono::milliseconds limit) {
  RunningTasks& r = runningTasks();
  std::unique_lock lock(r.mu);
  return r.idle.wait_for(lock, limit, [&] { return r.count == 0; });
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace lumacord
