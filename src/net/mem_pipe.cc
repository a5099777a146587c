/*
 * Joins two in-process ends through a pair of byte rings, one for each direction. A MemConn writes
 * to the ring of its own side and reads from the other; both hold the same Shared, so either end
 * can be destroyed first. A call that cannot go on waits on the one condition variable, then
 * checks everything again from the top of its loop.
 */
#include "net/mem_pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace lumacord::net {
namespace {

// Both directions of one pair share one lock; the pair is for tests and in-process plumbing,
// where simplicity beats the last bit of parallelism.
struct Shared {
  explicit Shared(size_t cap) : capacity(cap) {
    dir[0].buf.data.resize(cap);
    dir[1].buf.data.resize(cap);
  }
  // A fixed ring of `capacity` bytes.
  struct Ring {
    std::vector<std::uint8_t> data;
    size_t head = 0, size = 0;
    bool empty() const { return size == 0; }
    // Copies in at most two pieces, because the unread bytes may wrap. With 8 bytes of data, head
    // 6 and size 5, taking 4 copies 2 from offset 6 and 2 from offset 0, and leaves head 2 and
    // size 1.
    size_t take(std::span<std::uint8_t> out) {
      size_t n = std::min(out.size(), size);
      size_t first = std::min(n, data.size() - head);
      std::memcpy(out.data(), data.data() + head, first);
      std::memcpy(out.data() + first, data.data(), n - first);
      head = (head + n) % data.size();
      size -= n;
      return n;
    }
    // Takes only what fits, and returns 0 when the ring is full. Head 6 and size 5 of 8 put the
    // tail at 11 % 8 = 3.
    size_t put(std::span<const std::uint8_t> in) {
      size_t n = std::min(in.size(), data.size() - size);
      size_t tail = (head + size) % data.size();
      size_t first = std::min(n, data.size() - tail);
      std::memcpy(data.data() + tail, in.data(), first);
      std::memcpy(data.data(), in.data() + first, n - first);
      size += n;
      return n;
    }
    void clear() { head = size = 0; }
  };
  struct Direction {
    Ring buf;
    bool eof = false;         // the writing end half-closed or closed
    bool readerGone = false;  // the reading end closed: writes fail
  };
  const size_t capacity;
  std::mutex mu;
  std::condition_variable cv;  // any change of either direction
  Direction dir[2];            // dir[i]: bytes written by end i, read by end 1-i
};

class MemConn final : public Conn {
 public:
  MemConn(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~MemConn() override { close(); }

  Result<size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    auto& d = s_->dir[1 - side_];
    for (;;) {
      if (closed_) return fail(closedError());
      if (buf.empty()) return 0;
      if (!d.buf.empty()) {
        size_t n = d.buf.take(buf);
        s_->cv.notify_all();
        return n;
      }
      // Looked at after the ring, so bytes written before the half-close still reach the reader.
      if (d.eof) return 0;
      if (!waitLocked(lock, deadlines_.read())) return fail(timeoutError("read"));
    }
  }

  Status write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(s_->mu);
    auto& d = s_->dir[side_];
    while (!data.empty()) {
      if (closed_) return fail(closedError());
      if (writeClosed_) return fail("write: broken pipe (write side closed)");
      if (d.readerGone) return fail(ErrorKind::kClosed, "write: broken pipe");
      if (size_t n = d.buf.put(data); n > 0) {
        data = data.subspan(n);
        s_->cv.notify_all();
        continue;
      }
      if (!waitLocked(lock, deadlines_.write())) return fail(timeoutError("write"));
    }
    return {};
  }

  bool canCloseWrite() const override { return true; }
  Status closeWrite() override {
    std::lock_guard lock(s_->mu);
    if (closed_) return fail(closedError());
    writeClosed_ = true;
    s_->dir[side_].eof = true;
    s_->cv.notify_all();
    return {};
  }

  void close() override {
    std::lock_guard lock(s_->mu);
    if (closed_) return;
    closed_ = true;
    s_->dir[side_].eof = true;
    s_->dir[1 - side_].readerGone = true;
    // This end will not read these any more. What it wrote itself stays for the peer to drain.
    s_->dir[1 - side_].buf.clear();
    s_->cv.notify_all();
  }

  void setReadDeadline(Deadline d) override {
    deadlines_.setRead(d);
    // The lock comes after the store: a waiter holds mu from loading its deadline until it sleeps,
    // so it either loads the new value or gets this notify and loads it then.
    std::lock_guard lock(s_->mu);
    s_->cv.notify_all();
  }
  void setWriteDeadline(Deadline d) override {
    deadlines_.setWrite(d);
    std::lock_guard lock(s_->mu);
    s_->cv.notify_all();
  }
  std::string localAddr() const override { return side_ == 0 ? "pipe:0" : "pipe:1"; }
  std::string remoteAddr() const override { return side_ == 0 ? "pipe:1" : "pipe:0"; }

 private:
  // Waits for any change; false when the deadline has passed.
  bool waitLocked(std::unique_lock<std::mutex>& lock, Deadline d) {
    if (d == kNoDeadline) {
      s_->cv.wait(lock);
      return true;
    }
    if (std::chrono::steady_clock::now() >= d) return false;
    // The outcome is not used: the caller's loop looks for data once more, and the check above
    // reports the timeout on the next round.
    s_->cv.wait_until(lock, d);
    return true;
  }

  std::shared_ptr<Shared> s_;
  const int side_;
  bool closed_ = false;       // guarded by s_->mu
  bool writeClosed_ = false;  // guarded by s_->mu
  DeadlinePair deadlines_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> memPipe(size_t capacity) {
  // A ring of 0 bytes could take nothing and would make the modulo in Ring divide by zero.
  auto s = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
  return {std::make_unique<MemConn>(s, 0), std::make_unique<MemConn>(s, 1)};
}

}  // namespace lumacord::net
