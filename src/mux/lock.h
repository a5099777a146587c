// Locks that clang's thread-safety analysis checks (-Wthread-safety): a Mutex, a scoped
// MutexLock that condition variables can wait with, and the attribute macros that say which
// lock guards a member and which functions need it held. Other compilers see plain locks.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LUMACORD_THREAD_ATTR(x) __attribute__((x))
#else
#define LUMACORD_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) LUMACORD_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY LUMACORD_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) LUMACORD_THREAD_ATTR(guarded_by(x))
#define REQUIRES(...) LUMACORD_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LUMACORD_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LUMACORD_THREAD_ATTR(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LUMACORD_THREAD_ATTR(assert_capability(x))
#define EXCLUDES(...) LUMACORD_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LUMACORD_THREAD_ATTR(lock_returned(x))

namespace lumacord::mux {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // The lock itself, for MutexLock.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, or between unlock() and lock() calls.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Waits on cv with the lock released meanwhile; it is held again on return (also on a
  // spurious wake-up: the caller checks its condition again).
  void wait(std::condition_variable& cv) { cv.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace lumacord::mux
