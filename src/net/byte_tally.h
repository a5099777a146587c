// The bytes that went through the sockets of some connections (a link's, for example).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/tcp_carried.h"

namespace lumacord::net {

// Bytes a link carried for some connections. Both only grow until a reader takes them;
// atomic, no lock.
struct ByteTally {
  std::atomic<std::uint64_t> rx{0};
  std::atomic<std::uint64_t> tx{0};

  void addRx(std::uint64_t n) { rx.fetch_add(n, std::memory_order_relaxed); }
  void addTx(std::uint64_t n) { tx.fetch_add(n, std::memory_order_relaxed); }
  // rx + tx since the last take, and starts both from 0.
  std::uint64_t take() {
    return rx.exchange(0, std::memory_order_relaxed) + tx.exchange(0, std::memory_order_relaxed);
  }
};

// How one TCP connection counts into a tally: what its link carried for it, as the system
// counts the socket (payload with retransmissions, and every segment's headers: what the
// interface counts), looked at now and then while the connection is used and once before it
// closes. Where the system gives no counts, the bytes its socket calls moved (for TLS the
// records with their headers, the handshake and close_notify; no TCP or IP headers).
// Thread-safe.
class SocketMeter {
 public:
  // Starts counting socket fd into `tally` (null: nothing is counted). Call once, before the
  // connection is used.
  void start(std::shared_ptr<ByteTally> tally, int fd);
  ByteTally* tally() const { return tally_.get(); }
  // A socket call on fd moved these bytes.
  void moved(int fd, std::uint64_t rx, std::uint64_t tx);
  // The last look, before fd closes.
  void last(int fd);

 private:
  // Adds what the system counted since the last look. REQUIRES: mu_ held.
  void lookLocked(int fd);

  std::shared_ptr<ByteTally> tally_;       // constant after start
  bool system_ = false;                    // the system counts fd; constant after start
  std::atomic<std::int64_t> nextLook_{0};  // steady clock ticks
  std::mutex mu_;
  platform::TcpCarried seen_{};  // guarded by mu_: the counts at the last look
};

}  // namespace lumacord::net
