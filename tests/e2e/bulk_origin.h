// Bulk transfers through the core's proxy, checked byte for byte: an origin server that
// serves one request per connection, the pattern its downloads carry, SHA-256 of what
// arrived, and the client side (CONNECT through the proxy, download, upload).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "net/tcp.h"
#include "util/error.h"

namespace lumacord::testing {

// The bytes of a download: a deterministic stream per seed that does not compress.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : state_(seed) {}
  // The next out.size() bytes of the stream.
  void fill(std::span<std::uint8_t> out);

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;  // unused bytes of word_
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// SHA-256 of the first n bytes of Pattern(seed).
std::string patternHash(std::uint64_t n, std::uint64_t seed);

// A TCP server on 127.0.0.1, or another address (in the namespace of the thread that makes
// it). Per connection
// it reads one request line and serves it:
//   "get N SEED"  sends N bytes of Pattern(SEED), then closes;
//   "put"         reads to the end of the stream, answers "N HEX" (byte count, SHA-256 of
//                 what arrived) and closes;
//   "hold"        reads and discards until the client closes;
//   "echo"        sends back whatever arrives until the end of the stream.
class BulkOrigin {
 public:
  // listenAddress: "ip:port" (port 0: any free one); the process aborts when it cannot listen.
  explicit BulkOrigin(const std::string& listenAddress = "127.0.0.1:0");
  // Closes the listener and every connection, and waits for their tasks.
  ~BulkOrigin();
  BulkOrigin(const BulkOrigin&) = delete;
  BulkOrigin& operator=(const BulkOrigin&) = delete;

  std::string address() const { return listener_->address(); }
  int openConnections() const;
  std::uint64_t connections() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(net::TcpConn& c);

  std::unique_ptr<net::Listener> listener_;
  std::thread acceptThread_;
  std::atomic<std::uint64_t> accepted_{0};
  mutable std::mutex mu_;  // guards open_ and tasks_
  std::condition_variable cv_;
  std::set<net::TcpConn*> open_;
  int tasks_ = 0;
};

// Dials the proxy, asks it to CONNECT to target and reads its answer. Fails when the answer
// is not "HTTP/1.1 200 Connection established".
[[nodiscard]] Result<std::unique_ptr<net::TcpConn>> connectVia(const std::string& proxy,
                                                               const std::string& target);

struct TransferOptions {
  std::chrono::milliseconds limit{60'000};         // the transfer is cut off after this long
  std::atomic<std::uint64_t>* progress = nullptr;  // bytes moved so far, when given
};

struct TransferResult {
  std::uint64_t bytes = 0;                // received (download) or written (upload)
  bool complete = false;                  // every byte moved and the stream ended in time
  bool exact = false;                     // complete, and the hash matches
  std::chrono::nanoseconds took{0};       // from the request to the last byte (or the cut-off)
  std::chrono::nanoseconds firstByte{0};  // download: from the request to the first byte
  std::string error;                      // why it is not complete, when it is not
};

// "get n seed" over c, which is closed afterwards.
TransferResult download(net::Conn& c, std::uint64_t n, std::uint64_t seed,
                        const TransferOptions& opts = {});
// "put" of n bytes of Pattern(seed) over c, then the origin's count and hash; c is closed
// afterwards.
TransferResult upload(net::Conn& c, std::uint64_t n, std::uint64_t seed,
                      const TransferOptions& opts = {});

}  // namespace lumacord::testing
