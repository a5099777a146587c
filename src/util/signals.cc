#include "util/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "util/task.h"

namespace lumacord {
namespace {

// Write end of the signal pipe, or -1. Set once before the handlers are installed; the
// handler only reads it. (A signal handler cannot reach anything but process-wide state.)
std::atomic<int> gSignalPipe{-1};

void onSignal(int sig) {
  int saved = errno;
  auto b = static_cast<std::uint8_t>(sig);
  // Non-blocking: a full pipe drops the arrival rather than blocking inside a handler.
  (void)!::write(gSignalPipe.load(std::memory_order_relaxed), &b, 1);
  errno = saved;
}

}  // namespace

Status notifySignals(std::initializer_list<int> signals, std::function<void(int)> fn) {
  int fds[2];
  if (::pipe(fds) != 0) return fail(errnoError("pipe", errno));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!gSignalPipe.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("signal notification is already set up");
  }
  startTask("signals", [readFd = fds[0], fn = std::move(fn)] {
    for (;;) {
      std::uint8_t b;
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;  // cannot happen: this process holds the write end forever
      fn(b);
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(errnoError("sigaction", errno));
  }
  return {};
}

}  // namespace lumacord
