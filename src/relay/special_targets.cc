#include "relay/special_targets.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace lumacord::relay {
namespace {

// State shared by both special connections: closed, half-closed, and a way to wake a read.
class SpecialConn : public net::Conn {
 public:
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void setReadDeadline(net::Deadline d) override { deadlines_.setRead(d); }
  void setWriteDeadline(net::Deadline d) override { deadlines_.setWrite(d); }
  std::string localAddr() const override { return "relay"; }
  std::string remoteAddr() const override { return remote_; }

 protected:
  explicit SpecialConn(std::string remote) : remote_(std::move(remote)) {}
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;     // guarded by mu_
  bool writeDone_ = false;  // guarded by mu_
  net::DeadlinePair deadlines_;
  const std::string remote_;
};

class DownloadSource final : public SpecialConn {
 public:
  DownloadSource() : SpecialConn("lumacord:down") {}
  Result<size_t> read(std::span<std::uint8_t> buf) override {
    if (closed()) return fail(net::closedError());
    // The bytes carry no meaning; a repeating pattern costs one copy per read.
    for (size_t i = 0; i < buf.size(); i += kPattern.size()) {
      std::memcpy(buf.data() + i, kPattern.data(), std::min(kPattern.size(), buf.size() - i));
    }
    return buf.size();
  }
  Status write(std::span<const std::uint8_t>) override {
    if (closed()) return fail(net::closedError());
    return {};
  }
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override { return {}; }

 private:
  static constexpr std::string_view kPattern =
      "Lumacord speed test data, sent without pause until the stream ends.\n";
};

class UploadSink final : public SpecialConn {
 public:
  UploadSink() : SpecialConn("lumacord:up") {}
  Result<size_t> read(std::span<std::uint8_t>) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return fail(net::closedError());
      if (writeDone_) return 0;
      net::Deadline d = deadlines_.read();
      if (d == net::kNoDeadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, d) == std::cv_status::timeout && !closed_ && !writeDone_) {
        return fail(net::timeoutError("read"));
      }
    }
  }
  Status write(std::span<const std::uint8_t>) override {
    if (closed()) return fail(net::closedError());
    return {};
  }
  bool canCloseWrite() const override { return true; }
  // The client has sent everything: the reading side reports end of stream, so the relay
  // answers with its own end and the stream finishes cleanly.
  Status closeWrite() override {
    std::lock_guard lock(mu_);
    writeDone_ = true;
    cv_.notify_all();
    return {};
  }
};

}  // namespace

std::unique_ptr<net::Conn> downloadSource() { return std::make_unique<DownloadSource>(); }

std::unique_ptr<net::Conn> uploadSink() { return std::make_unique<UploadSink>(); }

Result<std::unique_ptr<net::Conn>> specialTarget(std::string_view target) {
  if (target == "lumacord:down") return downloadSource();
  if (target == "lumacord:up") return uploadSink();
  return fail("unknown special target " + std::string(target));
}

}  // namespace lumacord::relay
