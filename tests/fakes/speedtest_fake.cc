/*
 * Answers speed-test requests over HTTPS and counts what passes, so that tests can compare a
 * client's figures with the server's. HttpsFake calls serve() with a parsed request head; serve()
 * tracks how many requests overlap and then hands the connection to download() or upload(), or
 * refuses it with 503. Both transfers move data in chunks, add to shared atomic counters as they
 * go, and ask a Pacer to hold them back in slow mode. A fired stopping event ends either loop.
 */
#include "fakes/speedtest_fake.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "net/tcp.h"

namespace lumacord::testing {
namespace {

constexpr size_t kChunk = 16 * 1024;

std::string replyHead(int status, std::uint64_t length) {
  const char* reason = status == 200 ? "OK" : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Parsing stops at the first character that is not a digit, so "/__down?bytes=500&x=1" gives 500.
// A missing key or missing digits give 0. An empty key matches at position 0, which parses the
// text from its start.
std::uint64_t numberAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  text.remove_prefix(at + key.size());
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Holds a connection to a rate: waits until `done` bytes are due at bytesPerSecond.
class Pacer {
 public:
  Pacer(bool on, std::uint64_t bytesPerSecond, const Event& stopping)
      : on_(on), rate_(bytesPerSecond), stopping_(stopping) {}
  void after(std::uint64_t done) {
    if (!on_) return;
    // The due time counts from the start of the transfer, so small delays do not add up. At
    // 1048576 bytes per second, 524288 bytes are due after 500000 microseconds. The rate must not
    // be 0 when pacing is on.
    stopping_.waitUntil(start_ + std::chrono::microseconds(done * 1'000'000 / rate_));
  }

 private:
  const bool on_;
  const std::uint64_t rate_;
  const Event& stopping_;
  const SteadyTime start_ = std::chrono::steady_clock::now();
};

}  // namespace

SpeedTestFake::SpeedTestFake() : SpeedTestFake(Options()) {}

SpeedTestFake::SpeedTestFake(Options opts)
    : opts_(opts),
      fake_([this](const HttpRequest& head, net::Conn& conn,
                   const Event& stopping) { serve(head, conn, stopping); },
            opts_.ip) {}

std::string SpeedTestFake::refusedOrigin() {
  // Port 0 lets the system pick a free port, which becomes unused again once the listener is
  // destroyed on return.
  auto l = net::Listener::listen("127.0.0.1:0");
  std::string address = l ? (*l)->address() : "127.0.0.1:1";
  return "https://" + address;  // the listener closes here
}

void SpeedTestFake::serve(const HttpRequest& head, net::Conn& conn, const Event& stopping) {
  int now = ++active_;
  // Raises the maximum without a lock. A failed exchange reloads seen, so if now is 3 and another
  // thread has just stored 3, the loop ends without writing.
  for (int seen = maxActive_.load(); now > seen && !maxActive_.compare_exchange_weak(seen, now);) {
  }
  // Counts the request out on every return path, including a client that goes away midway.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{active_};
  if (opts_.mode == Mode::kUnavailable) {
    const std::string body = "overloaded";
    (void)net::writeString(conn, replyHead(503, body.size()) + body);
    return;
  }
  if (head.method == "GET" && head.target.starts_with("/__down")) {
    download(head, conn, stopping);
  } else if (head.method == "POST" && head.target.starts_with("/__up")) {
    upload(head, conn, stopping);
  }
}

void SpeedTestFake::download(const HttpRequest& head, net::Conn& conn, const Event& stopping) {
  const std::uint64_t want = numberAfter(head.target, "bytes=");
  if (!net::writeString(conn, replyHead(200, want))) return;
  // A paced transfer may take far longer than an ordinary write deadline would allow.
  conn.setWriteDeadline(net::kNoDeadline);
  Pacer pace(opts_.mode == Mode::kSlow, opts_.bytesPerSecond, stopping);
  const std::vector<std::uint8_t> chunk(kChunk, 'x');
  for (std::uint64_t done = 0; done < want && !stopping.fired();) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), want - done));
    if (!conn.write(std::span(chunk).first(n))) return;  // the client went away
    done += n;
    sent_ += n;
    // The last chunk is not followed by a wait, so the download ends as soon as its data is
    // written.
    if (done < want) pace.after(done);
  }
}

void SpeedTestFake::upload(const HttpRequest& head, net::Conn& conn, const Event& stopping) {
  const std::uint64_t want = numberAfter(head.header("content-length"), "");
  // Body bytes that came along with the head are already in head.body and have to be counted
  // before reading the rest.
  std::uint64_t done = head.body.size();
  received_ += done;
  conn.setReadDeadline(net::kNoDeadline);
  Pacer pace(opts_.mode == Mode::kSlow, opts_.bytesPerSecond, stopping);
  std::vector<std::uint8_t> buf(kChunk);
  while (done < want && !stopping.fired()) {
    auto n = conn.read(std::span(buf).first(
        static_cast<size_t>(std::min<std::uint64_t>(buf.size(), want - done))));
    if (!n || *n == 0) return;  // the client went away
    done += *n;
    received_ += *n;
    pace.after(done);
  }
  (void)net::writeString(conn, replyHead(200, 0));
}

}  // namespace lumacord::testing
