// A fake of the public speed-test service, over HTTPS with a test CA:
// "GET /__down?bytes=N" sends N bytes, "POST /__up" reads and drops its body.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/https_fake.h"

namespace lumacord::testing {

class SpeedTestFake {
 public:
  enum class Mode {
    kNormal,       // as fast as loopback allows
    kSlow,         // every connection held to bytesPerSecond, in both directions
    kUnavailable,  // every request answered 503 with a short body
  };
  struct Options {
    Mode mode = Mode::kNormal;
    std::uint64_t bytesPerSecond = 1 << 20;  // kSlow only
    std::string ip = "127.0.0.1";            // the address served on (IPv4)
  };

  SpeedTestFake();  // kNormal
  explicit SpeedTestFake(Options opts);

  std::string origin() const { return fake_.origin(); }
  const std::string& caFile() const { return fake_.caFile(); }
  // Request heads so far, in arrival order.
  std::vector<HttpRequest> requests() const { return fake_.requests(); }
  // Body bytes written to downloads and read from uploads so far.
  std::uint64_t bytesSent() const { return sent_.load(); }
  std::uint64_t bytesReceived() const { return received_.load(); }
  // The most requests that were being served at the same time.
  int maxConcurrent() const { return maxActive_.load(); }

  // "https://127.0.0.1:<port>" of a port that nothing listens on (connections are refused).
  static std::string refusedOrigin();

 private:
  void serve(const HttpRequest& head, net::Conn& conn, const Event& stopping);
  void download(const HttpRequest& head, net::Conn& conn, const Event& stopping);
  void upload(const HttpRequest& head, net::Conn& conn, const Event& stopping);

  const Options opts_;
  std::atomic<std::uint64_t> sent_{0}, received_{0};
  std::atomic<int> active_{0}, maxActive_{0};
  HttpsFake fake_;  // last: its connection threads use the members above
};

}  // namespace lumacord::testing
