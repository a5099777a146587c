/*
 * Serves and drives deterministic bulk transfers over TCP, so that a test can check every byte
 * without keeping the data. The origin accepts on one thread and runs a task per connection, which
 * reads a single request line ("get", "put", "hold" or "echo") and acts on it. The client
 * functions speak the same protocol over a connection, such as one opened through a proxy's
 * CONNECT. Both ends derive the payload from a seed and compare SHA-256 hashes. The set of open
 * connections and the task count share one mutex, and the destructor relies on both to shut down.
 */
#include "e2e/bulk_origin.h"

#include <openssl/evp.h>

#include <sstream>
#include <vector>

#include "util/encoding.h"
#include "util/task.h"

namespace lumacord::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBuf = 64 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Reads one line (without its line feed) byte by byte, so nothing behind it is consumed.
Result<std::string> readLine(net::Conn& c, size_t max = 256) {
  std::string line;
  for (;;) {
    std::uint8_t b;
    auto n = c.read({&b, 1});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(ErrorKind::kEof, "end of stream inside a line");
    if (b == '\n') return line;
    // The limit excludes the line feed: 256 bytes followed by one still pass, a 257th byte fails.
    if (line.size() == max) return fail("line too long");
    line += static_cast<char>(b);
  }
}

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Hands out each 64-bit word low byte first and keeps the unused rest for the next call. The
// sequence therefore doesn't depend on how it is cut up: 3 bytes taken from a fresh word leave 5
// for the next fill.
void Pattern::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    if (left_ == 0) {
      word_ = splitmix(state_);
      left_ = 8;
    }
    b = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --left_;
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalises the context, so call it once, after the last update.
std::string Sha256::hex() {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hexEncode({md, len});
}

std::string patternHash(std::uint64_t n, std::uint64_t seed) {
  Pattern p(seed);
  Sha256 h;
  std::vector<std::uint8_t> buf(kBuf);
  while (n > 0) {
    size_t k = std::min<std::uint64_t>(n, buf.size());
    p.fill({buf.data(), k});
    h.update({buf.data(), k});
    n -= k;
  }
  return h.hex();
}

BulkOrigin::BulkOrigin(const std::string& listenAddress) {
  auto l = net::Listener::listen(listenAddress);
  if (!l) std::abort();  // a test helper: its address is the test's own
  listener_ = std::move(*l);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: once the accept thread is joined, no new connection can enter open_. Closing
// the remaining ones ends the reads their tasks wait in, and the wait releases mu_ so that those
// tasks can deregister before the members go away.
BulkOrigin::~BulkOrigin() {
  listener_->close();
  acceptThread_.join();
  std::unique_lock lock(mu_);
  for (auto* c : open_) c->close();
  cv_.wait(lock, [&] { return tasks_ == 0; });
}

int BulkOrigin::openConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

void BulkOrigin::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c) {
      if (c.error().is(ErrorKind::kClosed)) return;
      // Other accept errors are retried after a pause, which keeps a lasting one from spinning the
      // thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    accepted_.fetch_add(1);
    std::shared_ptr<net::TcpConn> conn(std::move(*c));
    {
      std::lock_guard lock(mu_);
      open_.insert(conn.get());
      // Counted before the task starts, so the destructor can't miss a task that hasn't run yet.
      ++tasks_;
    }
    startTask("bulk-origin", [this, conn] {
      serve(*conn);
      conn->close();
      std::lock_guard lock(mu_);
      // The set holds raw pointers; this one leaves under the lock while the captured shared_ptr
      // still keeps the connection alive.
      open_.erase(conn.get());
      --tasks_;
      cv_.notify_all();
    });
  }
}

void BulkOrigin::serve(net::TcpConn& c) {
  auto line = readLine(c);
  if (!line) return;
  std::istringstream in(*line);
  std::string verb;
  in >> verb;
  std::vector<std::uint8_t> buf(kBuf);
  if (verb == "get") {
    std::uint64_t n = 0, seed = 0;
    in >> n >> seed;
    Pattern p(seed);
    while (n > 0) {
      size_t k = std::min<std::uint64_t>(n, buf.size());
      p.fill({buf.data(), k});
      if (!c.write({buf.data(), k})) return;
      n -= k;
    }
    (void)c.closeWrite();
    // Wait for the client to close, so that nothing unread resets the connection.
    while (auto r = c.read(buf)) {
      if (*r == 0) break;
    }
  } else if (verb == "put") {
    Sha256 h;
    std::uint64_t total = 0;
    for (;;) {
      auto r = c.read(buf);
      if (!r) return;
      // The request names no length, so the client's half-close is what ends the body and triggers
      // the answer.
      if (*r == 0) break;
      h.update({buf.data(), *r});
      total += *r;
    }
    (void)net::writeString(c, std::to_string(total) + " " + h.hex() + "\n");
  } else if (verb == "hold") {
    while (auto r = c.read(buf)) {
      if (*r == 0) break;
    }
  } else if (verb == "echo") {
    for (;;) {
      auto r = c.read(buf);
      if (!r || *r == 0) break;
      if (!c.write({buf.data(), *r})) break;
    }
  }
}

Result<std::unique_ptr<net::TcpConn>> connectVia(const std::string& proxy,
                                                 const std::string& target) {
  net::DialOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto c = net::dialTcp(proxy, opts);
  if (!c) return std::unexpected(c.error());
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (auto st = net::writeString(**c, req); !st) return std::unexpected(st.error());
  // Reads exactly as many bytes as the expected answer has, leaving any tunnelled bytes behind it
  // unread. An answer with other wording or extra headers counts as a refusal.
  std::string answer(kEstablished.size(), '\0');
  (*c)->setReadDeadline(net::deadlineIn(std::chrono::seconds(10)));
  if (auto st = net::readFull(**c, {reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()});
      !st) {
    return std::unexpected(st.error());
  }
  (*c)->setReadDeadline(net::kNoDeadline);
  if (answer != kEstablished) return fail("proxy answered: " + answer);
  return std::move(*c);
}

TransferResult download(net::Conn& c, std::uint64_t n, std::uint64_t seed,
                        const TransferOptions& opts) {
  TransferResult r;
  auto start = Clock::now();
  // One deadline covers the whole transfer, not each read.
  auto deadline = start + opts.limit;
  c.setDeadline(deadline);
  if (auto st = net::writeString(c, "get " + std::to_string(n) + " " + std::to_string(seed) + "\n");
      !st) {
    r.error = st.error().text;
    c.close();
    return r;
  }
  Sha256 h;
  std::vector<std::uint8_t> buf(kBuf);
  for (;;) {
    auto got = c.read(buf);
    if (!got) {
      r.error = got.error().text;
      break;
    }
    if (*got == 0) {
      // Too many bytes fail as well as too few, since the count must equal n.
      r.complete = r.bytes == n;
      if (!r.complete) r.error = "stream ended after " + std::to_string(r.bytes) + " bytes";
      break;
    }
    if (r.bytes == 0) r.firstByte = Clock::now() - start;
    h.update({buf.data(), *got});
    r.bytes += *got;
    if (opts.progress) opts.progress->store(r.bytes, std::memory_order_relaxed);
  }
  r.took = Clock::now() - start;
  c.close();
  // Hashing the expected pattern comes after the clock stopped, so it doesn't count towards the
  // time taken.
  r.exact = r.complete && h.hex() == patternHash(n, seed);
  if (r.complete && !r.exact) r.error = "the bytes differ";
  return r;
}

TransferResult upload(net::Conn& c, std::uint64_t n, std::uint64_t seed,
                      const TransferOptions& opts) {
  TransferResult r;
  auto start = Clock::now();
  c.setDeadline(start + opts.limit);
  auto done = [&](std::string error) {
    r.error = std::move(error);
    r.took = Clock::now() - start;
    c.close();
    return r;
  };
  if (auto st = net::writeString(c, "put\n"); !st) return done(st.error().text);
  Pattern p(seed);
  std::vector<std::uint8_t> buf(kBuf);
  while (r.bytes < n) {
    size_t k = std::min<std::uint64_t>(n - r.bytes, buf.size());
    p.fill({buf.data(), k});
    if (auto st = c.write({buf.data(), k}); !st) return done(st.error().text);
    // Counts what write accepted, which may run ahead of what the origin has received.
    r.bytes += k;
    if (opts.progress) opts.progress->store(r.bytes, std::memory_order_relaxed);
  }
  if (auto st = c.closeWrite(); !st) return done(st.error().text);
  auto answer = readLine(c);
  if (!answer) return done("no answer from the origin: " + answer.error().text);
  r.took = Clock::now() - start;
  c.close();
  // The trailing space keeps a count from matching a longer one: "10 " is no prefix of "100 ...".
  std::string count = std::to_string(n) + " ";
  r.complete = answer->starts_with(count);
  r.exact = *answer == count + patternHash(n, seed);
  if (!r.exact) r.error = "the origin got " + *answer;
  return r;
}

}  // namespace lumacord::testing
