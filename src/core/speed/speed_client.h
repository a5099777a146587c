// The HTTPS side of the direct speed test: where the speed-test service is, and one client per
// measured link whose every connection leaves through that link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/links/link_info.h"
#include "net/byte_tally.h"
#include "util/event.h"

namespace lumacord::core {

inline constexpr const char* kDefaultSpeedTestUrl = "https://speed.cloudflare.com";

// The speed-test service, a setting of the implementation.
struct SpeedService {
  std::string baseUrl = kDefaultSpeedTestUrl;  // LUMACORD_SPEEDTEST_URL; paths are appended
  std::string caFile;  // LUMACORD_CA_FILE: extra trusted CA bundle (PEM); empty: none
};

// The service from the environment; an unset or empty variable keeps its default.
SpeedService speedServiceFromEnv();

// "host:port" that the ping connects to: the base URL's host and port (443 for https when
// the URL names none). nullopt when the URL cannot be parsed.
std::optional<std::string> pingAddress(const std::string& baseUrl);

// Called with the length of every piece of data moved; may run on many threads at once.
using ByteFn = std::function<void(std::uint64_t)>;

struct SpeedClientOptions {
  SpeedService service;
  // The link every connection is bound to; nullopt for the unbound entry, which uses the
  // system's default route and the library's default limits.
  std::optional<LinkInfo> link;
  std::chrono::milliseconds connectTimeout{6000};  // bound connections only
  int maxConnections = 8;                          // to the one host, at a time
  // Receives the bytes of every transfer as the HTTP library counts them: request and
  // response headers and bodies (the TLS records' few bytes of framing and the handshake are
  // not part of it). Null: not counted.
  std::shared_ptr<net::ByteTally> tally;
  // Receives the same counts for the test's own figure of what it moved. Null: not counted.
  std::shared_ptr<net::ByteTally> testTally;
};

// One client per entry, shared by all of the entry's transfers in both phases; safe for
// concurrent use. A transfer runs on one of at most maxConnections handles, each of which
// keeps at most one connection open, so the entry never has more connections to the service;
// a transfer waits while all are busy. Connections are reused between transfers. Bound connections
// use IPv6 when the link is IPv6, else IPv4. HTTP/1.1 only, no proxy, TLS with certificate checks.
// Transfers run on the calling thread; when `stop` fires they end within about a second (at
// once when data is moving).
class SpeedClient {
 public:
  explicit SpeedClient(SpeedClientOptions opts);
  ~SpeedClient();
  SpeedClient(const SpeedClient&) = delete;
  SpeedClient& operator=(const SpeedClient&) = delete;

  // Size of the pieces a download body is handed out in.
  static constexpr size_t kPieceBytes = 64 * 1024;

  // Both transfers return the HTTP status of the answer, 0 when none arrived (also when
  // `stop` cut the request short).

  // GET /__down?bytes=<bytes>. Only the body of a 200 answer is counted, piece by piece; the
  // transfer ends after the first piece that arrives once `stop` has fired.
  long download(std::uint64_t bytes, const Event& stop, const ByteFn& onBytes);

  // POST /__up with a body of `total` bytes, `block` repeated. A byte is counted when the
  // transfer has taken it. The answer's body is read and dropped.
  long upload(std::span<const std::uint8_t> block, std::uint64_t total, const Event& stop,
              const ByteFn& onBytes);

 private:
  // An idle easy handle (with the connection it keeps open), or a new one while fewer than
  // maxConnections exist; waits while all are busy. nullptr when `stop` fires first.
  void* acquire(const Event& stop);
  void release(void* handle);

  const SpeedClientOptions opts_;  // constant after construction

  std::mutex mu_;  // guards idle_ and made_
  std::condition_variable freed_;
  std::vector<void*> idle_;  // curl easy handles not in use; each keeps at most one connection
  int made_ = 0;             // handles in existence, idle or busy
};

}  // namespace lumacord::core
