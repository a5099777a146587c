// Fakes and helpers shared by the proxy tests: a scripted connection, a local origin server
// and a route that records what it is handed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy/handoff.h"
#include "net/conn.h"
#include "net/copy.h"
#include "net/tcp.h"
#include "util/encoding.h"

namespace lumacord::core {

// Reads hand out the given pieces one per call, then end of stream; writes are collected.
class ScriptConn final : public net::Conn {
 public:
  explicit ScriptConn(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  Result<size_t> read(std::span<std::uint8_t> buf) override {
    if (pieces_.empty()) return 0;
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  Status write(std::span<const std::uint8_t> data) override {
    written.append(asText(data));
    return {};
  }
  void close() override { closed = true; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string localAddr() const override { return "script:0"; }
  std::string remoteAddr() const override { return "script:1"; }

  std::string written;
  bool closed = false;

 private:
  std::deque<std::string> pieces_;
};

// Reads c until end of stream or failure.
inline std::string readAll(net::Conn& c) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(asText(std::span(buf, *n)));
  }
}

// A TCP server on 127.0.0.1 (or on `listenOn`, such as "127.0.0.2:0") that, per connection,
// reads until the client half-closes (or `until` has arrived), records what it read, answers
// `reply` and closes.
class Origin {
 public:
  explicit Origin(std::string reply = "", std::string until = "",
                  const std::string& listenOn = "127.0.0.1:0")
      : reply_(std::move(reply)), until_(std::move(until)) {
    auto l = net::Listener::listen(listenOn);
    EXPECT_TRUE(l) << l.error().text;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  ~Origin() {
    listener_->close();
    thread_.join();
  }
  std::string address() const { return listener_->address(); }

  // Waits for the n-th connection's bytes (0-based).
  std::string received(size_t n = 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() > n; });
    return got_.size() > n ? got_[n] : "(nothing)";
  }
  size_t connections() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  void run() {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      std::string in;
      std::uint8_t buf[4096];
      while (until_.empty() || in.find(until_) == std::string::npos) {
        auto n = (*c)->read(buf);
        if (!n || *n == 0) break;
        in.append(asText(std::span(buf, *n)));
      }
      (void)net::writeString(**c, reply_);
      (*c)->close();
      std::lock_guard lock(mu_);
      got_.push_back(std::move(in));
      cv_.notify_all();
    }
  }

  const std::string reply_, until_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;  // guarded by mu_
};

// A route that records each target and carries the connection to `to` (when set) instead of
// the target; without `to` it closes the connection.
class RecordingRoute {
 public:
  explicit RecordingRoute(std::string to = "") : to_(std::move(to)) {}

  RouteFn fn() {
    return [this](const std::string& target, std::unique_ptr<net::Conn> conn) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
        cv_.notify_all();
      }
      auto up = to_.empty() ? Result<std::unique_ptr<net::TcpConn>>(fail("no origin"))
                            : net::dialTcp(to_);
      if (!up) {
        conn->close();
        return;
      }
      net::pipeBoth(*conn, **up);
    };
  }

  // Waits until n targets were routed; returns all so far.
  std::vector<std::string> waitTargets(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return targets_.size() >= n; });
    return targets_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  const std::string to_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;  // guarded by mu_
};

}  // namespace lumacord::core
