#include "net/byte_tally.h"

#include <chrono>
#include <optional>

namespace lumacord::net {

namespace {
// A connection in use looks at the system's counts at most this often: a look is one system
// call, and the tally is read every few seconds.
constexpr std::chrono::milliseconds kLookEvery{250};
std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

void SocketMeter::start(std::shared_ptr<ByteTally> tally, int fd) {
  tally_ = std::move(tally);
  // The counts start at 0 with the socket: the handshake's segments are in the first look.
  system_ = tally_ && platform::tcpCarried(fd).has_value();
}

void SocketMeter::moved(int fd, std::uint64_t rx, std::uint64_t tx) {
  if (!tally_) return;
  if (!system_) {
    tally_->addRx(rx);
    tally_->addTx(tx);
    return;
  }
  const std::int64_t now = ticksNow();
  if (now < nextLook_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return;  // another call is looking
  nextLook_.store(
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLookEvery).count(),
      std::memory_order_relaxed);
  lookLocked(fd);
}

void SocketMeter::last(int fd) {
  if (!system_) return;
  std::lock_guard lock(mu_);
  lookLocked(fd);
}

void SocketMeter::lookLocked(int fd) {
  const std::optional<platform::TcpCarried> now = platform::tcpCarried(fd);
  if (!now) return;
  // Segment counts wrap around at 2^32: the unsigned difference is still right.
  const std::uint64_t segsIn = static_cast<std::uint32_t>(now->segsIn - seen_.segsIn);
  const std::uint64_t segsOut = static_cast<std::uint32_t>(now->segsOut - seen_.segsOut);
  tally_->addRx(now->bytesReceived - seen_.bytesReceived + segsIn * now->headerBytes);
  tally_->addTx(now->bytesSent - seen_.bytesSent + segsOut * now->headerBytes);
  seen_ = *now;
}

}  // namespace lumacord::net
