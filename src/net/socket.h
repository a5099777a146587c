// A socket descriptor shared by concurrent calls, and waiting for readiness with a deadline.
#pragma once

#include <mutex>

#include "net/conn.h"

namespace lumacord::net {

// Owns one descriptor. close() may come from any thread: it shuts the socket down, which
// wakes every poll on it, and releases the descriptor only after the last call in flight has
// left, so a descriptor number recycled by the system is never touched by a late call.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  // A call in flight. While it lives the descriptor stays valid; fd() is -1 when the handle
  // was closed before the call began.
  class Use {
   public:
    explicit Use(SocketHandle* h) : h_(h), fd_(h->enter()) {}
    ~Use() {
      if (fd_ >= 0) h_->leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

   private:
    SocketHandle* h_;
    int fd_;
  };

  Use use() { return Use(this); }
  void close();
  bool closed() const;
  // shutdown(2) of the sending side; fails with kClosed after close().
  Status shutdownWrite();

 private:
  int enter();
  void leave();

  mutable std::mutex mu_;
  int fd_;               // guarded by mu_; -1 once released
  int users_ = 0;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Waits until fd is ready for `events` (POLLIN / POLLOUT) or the deadline passes (kTimeout).
// Error or hang-up conditions count as ready: the following call reports them.
[[nodiscard]] Status waitReady(int fd, short events, Deadline deadline, const char* op);

}  // namespace lumacord::net
