// Connections with character for the protocol tests: a source of fixed-size chunks, a sink
// whose writes wait for permission, a connection that fails, and a wrapper that records the
// deadlines set on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/conn.h"

namespace lumacord::mux::testing {

using namespace std::chrono_literals;

// Polls pred until it holds or `limit` passes (real time). For effects of other threads.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The byte at offset i of the test pattern.
inline std::uint8_t patternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// Base for the fakes below: everything but read and write does the obvious thing.
class FakeConn : public net::Conn {
 public:
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return {};
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string localAddr() const override { return "fake:0"; }
  std::string remoteAddr() const override { return "fake:1"; }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool writeClosed() const {
    std::lock_guard lock(mu_);
    return writeClosed_;
  }

 protected:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;       // guarded by mu_
  bool writeClosed_ = false;  // guarded by mu_
};

// Reads return exactly `chunk` pattern bytes each, without end (until closed). Writes are
// discarded.
class ChunkSource final : public FakeConn {
 public:
  explicit ChunkSource(std::size_t chunk) : chunk_(chunk) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(ErrorKind::kClosed, "closed");
    }
    std::size_t n = std::min(chunk_, buf.size());
    for (std::size_t i = 0; i < n; ++i) buf[i] = patternByte(offset_ + i);
    offset_ += n;
    reads_.fetch_add(1);
    return n;
  }
  Status write(std::span<const std::uint8_t>) override { return {}; }
  int reads() const { return reads_.load(); }

 private:
  const std::size_t chunk_;
  std::uint64_t offset_ = 0;  // reader task only
  std::atomic<int> reads_{0};
};

// Reads block until close (or fail at once when `readError` is set). Each write waits for a
// permit from allow() and is recorded.
class GatedSink final : public FakeConn {
 public:
  explicit GatedSink(bool readError = false) : readError_(readError) {}
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    if (readError_) return fail("read: connection reset by peer");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return fail(ErrorKind::kClosed, "closed");
  }
  Status write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || failWrites_ || permits_ > 0; });
    if (closed_) return fail(ErrorKind::kClosed, "closed");
    if (failWrites_) return fail("write: broken pipe");
    --permits_;
    written_.insert(written_.end(), data.begin(), data.end());
    ++writes_;
    return {};
  }
  void allow(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
    cv_.notify_all();
  }
  std::string written() const {
    std::lock_guard lock(mu_);
    return std::string(written_.begin(), written_.end());
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  const bool readError_;
  int permits_ = 0;                    // guarded by mu_
  bool failWrites_ = false;            // guarded by mu_
  int writes_ = 0;                     // guarded by mu_
  std::vector<std::uint8_t> written_;  // guarded by mu_
};

// Forwards to an inner connection and remembers the deadlines set last.
class DeadlineRecorder final : public net::Conn {
 public:
  explicit DeadlineRecorder(net::Conn& inner) : inner_(inner) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override { return inner_.read(buf); }
  Status write(std::span<const std::uint8_t> data) override { return inner_.write(data); }
  void close() override { inner_.close(); }
  void setReadDeadline(net::Deadline d) override {
    read_ = d;
    ++sets_;
    inner_.setReadDeadline(d);
  }
  void setWriteDeadline(net::Deadline d) override {
    write_ = d;
    ++sets_;
    inner_.setWriteDeadline(d);
  }
  std::string localAddr() const override { return inner_.localAddr(); }
  std::string remoteAddr() const override { return inner_.remoteAddr(); }

  net::Deadline readDeadline() const { return read_; }
  net::Deadline writeDeadline() const { return write_; }
  int sets() const { return sets_; }

 private:
  net::Conn& inner_;
  net::Deadline read_ = net::kNoDeadline, write_ = net::kNoDeadline;
  int sets_ = 0;
};

// Forwards to an inner connection; once the shared switch is on, writes are swallowed (and
// counted) as by a link that stops carrying while its connections stay open.
class DarkConn final : public net::Conn {
 public:
  DarkConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<std::atomic<bool>> dark)
      : inner_(std::move(inner)), dark_(std::move(dark)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  Status write(std::span<const std::uint8_t> data) override {
    if (dark_->load()) {
      swallowed_ += data.size();
      return {};
    }
    return inner_->write(data);
  }
  void close() override { inner_->close(); }
  void setReadDeadline(net::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::uint64_t swallowed() const { return swallowed_.load(); }

 private:
  std::unique_ptr<net::Conn> inner_;
  std::shared_ptr<std::atomic<bool>> dark_;
  std::atomic<std::uint64_t> swallowed_{0};
};

inline std::string text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// One read of up to `max` bytes; "" at the end of the stream or on error.
inline std::string readSome(net::Conn& c, std::size_t max = 65536) {
  std::string out(max, '\0');
  auto n = c.read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  out.resize(n ? *n : 0);
  return out;
}

// Reads from c until end of stream or error; returns what arrived.
inline std::string readAll(net::Conn& c) {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace lumacord::mux::testing
