/*
 * Counts the calls in flight on a descriptor, so that it can be closed from another thread without
 * its number being reused under them. A call enters and leaves through Use; the descriptor is
 * released by close() when nobody is inside, or else by the last leave(). waitReady runs without
 * the handle's lock, which lets close() shut the socket down during a wait.
 */
#include "net/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace lumacord::net {

SocketHandle::~SocketHandle() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int SocketHandle::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return -1;
  ++users_;
  return fd_;
}

void SocketHandle::leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void SocketHandle::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (fd_ < 0) return;
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  } else {
    // Wakes the calls in flight; the last of them releases the descriptor.
    ::shutdown(fd_, SHUT_RDWR);
  }
}

bool SocketHandle::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status SocketHandle::shutdownWrite() {
  // Keeps the descriptor open across the system call without holding mu_.
  Use u(this);
  if (!u) return fail(closedError());
  if (::shutdown(u.fd(), SHUT_WR) != 0) return fail(errnoError("shutdown", errno));
  return {};
}

Status waitReady(int fd, short events, Deadline deadline, const char* op) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero()) return fail(timeoutError(op));
      // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin until
      // the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(errnoError("poll", errno));
    // rc == 0 or EINTR: loop; the deadline check above ends the wait.
  }
}

}  // namespace lumacord::net
