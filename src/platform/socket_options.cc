/*
 * Hides the differences between macOS and Linux in creating and tuning sockets and pipes.
 * Descriptors made here come back non-blocking and close-on-exec: Linux sets both flags in the
 * creating call, macOS in fcntl calls afterwards. SIGPIPE is handled per socket on macOS and per
 * send on Linux, so senders need sendFlags() on both.
 */
#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace lumacord::platform {

Status bindToInterface(int fd, bool ipv6Socket, std::string_view ifName, unsigned ifIndex) {
#if defined(__APPLE__)
  (void)ifName;
  int idx = static_cast<int>(ifIndex);
  int rc = ipv6Socket ? setsockopt(fd, IPPROTO_IPV6, 125 /* IPV6_BOUND_IF */, &idx, sizeof idx)
                      : setsockopt(fd, IPPROTO_IP, 25 /* IP_BOUND_IF */, &idx, sizeof idx);
  if (rc != 0) return fail(errnoError("setsockopt", errno));
  return {};
#else
  (void)ipv6Socket;
  (void)ifIndex;
  // A string_view need not end in a null byte, so the name is copied; the length passed leaves the
  // terminator out.
  std::string name(ifName);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                 static_cast<socklen_t>(name.size())) != 0) {
    return fail(errnoError("setsockopt", errno));
  }
  return {};
#endif
}

Status setKeepAlive(int fd, std::chrono::seconds period) {
  int on = period.count() > 0 ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return fail(errnoError("setsockopt", errno));
  }
  // The timing options below matter only while keep-alive is on.
  if (!on) return {};
  int secs = static_cast<int>(period.count());
#if defined(__APPLE__)
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs) != 0) {
    return fail(errnoError("setsockopt", errno));
  }
#else
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) {
    return fail(errnoError("setsockopt", errno));
  }
#endif
  // This option has the same name on both systems, unlike the idle time. A period of 30 s means a
  // first probe after 30 s of silence and further ones 30 s apart.
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return fail(errnoError("setsockopt", errno));
  }
  return {};
}

void noSigpipe(int fd) {
#if defined(__APPLE__)
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

// Zero on macOS, where noSigpipe has already set the option on the socket itself.
int sendFlags() {
#if defined(__APPLE__)
  return 0;
#else
  return MSG_NOSIGNAL;
#endif
}

}  // namespace lumacord::platform

#include <fcntl.h>
#include <unistd.h>

namespace lumacord::platform {

Result<int> newSocket(int family, int type) {
#if defined(__APPLE__)
  int fd = ::socket(family, type, 0);
  if (fd < 0) return fail(errnoError("socket", errno));
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The present flags are read first so that adding O_NONBLOCK does not clear the others.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  noSigpipe(fd);
#else
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("socket", errno));
#endif
  return fd;
}

Result<int> acceptSocket(int listenFd) {
#if defined(__APPLE__)
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    noSigpipe(fd);
  }
#else
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
  if (fd < 0) {
    // errno is copied at once, before another call can change it.
    int e = errno;
    // None of these means the listener is broken: no connection is waiting, a signal interrupted
    // the call, or the peer gave up before being accepted. The separate kind lets a caller simply
    // wait for the next one.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) {
      return fail(ErrorKind::kTimeout, "accept: would block");
    }
    return fail(errnoError("accept", e));
  }
  return fd;
}

}  // namespace lumacord::platform

namespace lumacord::platform {

// The order follows pipe(): first is the read end, second the write end.
Result<std::pair<int, int>> newPipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return fail(errnoError("pipe", errno));
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#else
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoError("pipe", errno));
#endif
  return std::pair{fds[0], fds[1]};
}

}  // namespace lumacord::platform
