// The bytes that went through the sockets of some connections (a link's, for example).
#pragma once

#include <atomic>
#include <cstdint>

namespace lumacord::net {

// Bytes read from and written to sockets, as the system took them: for TLS connections the
// records with their headers, the handshake and close_notify included; TCP and IP headers
// are not part of it. Both only grow until a reader takes them; atomic, no lock.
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

}  // namespace lumacord::net
