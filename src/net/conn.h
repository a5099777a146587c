// The one connection abstraction: TCP, TLS, the in-memory pair and every wrapper implement it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/event.h"

namespace lumacord::net {

// Deadlines are absolute instants on the steady clock, as in Go. kNoDeadline means "block as
// long as it takes"; a deadline already in the past makes the next call fail at once.
using Deadline = SteadyTime;
inline constexpr Deadline kNoDeadline = kForever;

template <class Rep, class Period>
Deadline deadlineIn(std::chrono::duration<Rep, Period> d) {
  return Event::deadlineAfter(d);
}

class Conn {
 public:
  virtual ~Conn() = default;

  // Blocks until at least one byte, the end of the stream or a failure. Returns the number of
  // bytes read; 0 means end of stream (or an empty buffer). Failures: kTimeout when the read
  // deadline passes, kClosed after close() on this side, other kinds from the transport.
  [[nodiscard]] virtual Result<size_t> read(std::span<std::uint8_t> buf) = 0;

  // Writes all of data. Failures as for read (write deadline); after a failure an unknown
  // prefix may have been written.
  [[nodiscard]] virtual Status write(std::span<const std::uint8_t> data) = 0;

  // Whether closeWrite() shuts only the sending side.
  virtual bool canCloseWrite() const { return false; }
  // Half-close: the peer reads end of stream, this side can still read. kUnsupported when
  // canCloseWrite() is false.
  [[nodiscard]] virtual Status closeWrite() {
    return fail(ErrorKind::kUnsupported, "half-close not supported");
  }

  // Closes both directions. Idempotent and safe from any thread: a read or write blocked in
  // another thread returns kClosed promptly.
  virtual void close() = 0;

  // A new deadline applies to calls that start afterwards; a call already blocked keeps the
  // deadline it started with (use close() to interrupt it).
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

// Reads exactly buf.size() bytes. End of stream first: kEof ("EOF" when nothing was read,
// "unexpected EOF" after a part).
[[nodiscard]] Status readFull(Conn& c, std::span<std::uint8_t> buf);
[[nodiscard]] Status writeString(Conn& c, std::string_view s);

// Error helpers shared by the implementations.
Error timeoutError(const char* op);
Error closedError();

// A pair of deadlines readable without a lock.
class DeadlinePair {
 public:
  Deadline read() const { return load(read_); }
  Deadline write() const { return load(write_); }
  void setRead(Deadline d) { read_.store(d.time_since_epoch().count(), std::memory_order_release); }
  void setWrite(Deadline d) {
    write_.store(d.time_since_epoch().count(), std::memory_order_release);
  }

 private:
  using Rep = Deadline::duration::rep;
  static Deadline load(const std::atomic<Rep>& a) {
    return Deadline(Deadline::duration(a.load(std::memory_order_acquire)));
  }
  std::atomic<Rep> read_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Rep> write_{kNoDeadline.time_since_epoch().count()};
};

}  // namespace lumacord::net
