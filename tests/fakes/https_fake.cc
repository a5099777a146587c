/*
 * Accepts TLS connections on one thread and serves each on a thread of its own, one request per
 * connection. serve() either reads the whole request and writes the handler's reply, or passes the
 * head and the open connection to the stream handler. Requests are recorded before their handler
 * runs. The record, the list of open connections and the worker threads are shared under mu_, and
 * stopping_ tells the threads that shutdown has begun.
 */
#include "fakes/https_fake.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;

// The size is checked before each read, so the buffer can pass this limit by up to one read of
// 16384 bytes.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads one request head; the request's body holds the bytes that came after the head.
// nullopt when the client went away or sent something unreadable.
std::optional<HttpRequest> readHead(net::Conn& c) {
  std::string data;
  size_t headEnd;
  std::uint8_t buf[16384];
  // The blank line can be split across two reads, so the whole buffer is searched again after each
  // one.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return std::nullopt;
    auto n = c.read(buf);
    if (!n || *n == 0) return std::nullopt;
    data.append(reinterpret_cast<char*>(buf), *n);
  }
  HttpRequest req;
  std::string_view head(data.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // The target lies between the first and the last space. For "GET /v1/servers/12 HTTP/1.1" these
  // are at 3 and 18, which gives 14 characters from position 4. A line with fewer than two spaces
  // is rejected.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each pass drops the line before and reads one header. The head was cut before its final CRLF,
  // so the last header finds no line end and the loop stops after storing it. A repeated name
  // overwrites the earlier value, and a line without a colon is skipped.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view h = head.substr(0, lineEnd);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers[lower(std::string(h.substr(0, colon)))] = trim(h.substr(colon + 1));
  }
  req.body = data.substr(headEnd + 4);
  return req;
}

// Reads one request with its whole body; nullopt when the client went away or sent
// something unreadable.
std::optional<HttpRequest> readRequest(net::Conn& c) {
  auto req = readHead(c);
  if (!req) return std::nullopt;
  // Without a Content-Length header nothing more is read, and the body is whatever arrived with
  // the head.
  size_t want = 0;
  if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
    want = std::stoul(it->second);
  }
  if (want > kMaxBody) return std::nullopt;
  std::uint8_t buf[16384];
  while (req->body.size() < want) {
    auto n = c.read(buf);
    if (!n || *n == 0) return std::nullopt;
    req->body.append(reinterpret_cast<char*>(buf), *n);
  }
  return req;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string HttpRequest::header(std::string name) const {
  auto it = headers.find(lower(std::move(name)));
  return it == headers.end() ? "" : it->second;
}

HttpReply HttpReply::json(int status, const nlohmann::json& body) {
  return HttpReply{status, body.dump()};
}

HttpReply HttpReply::apiError(int status, const std::string& code, const std::string& message) {
  return json(status, {{"error", {{"code", code}, {"message", message}}}});
}

HttpsFake::HttpsFake(Handler handler) : handler_(std::move(handler)) { start(); }

HttpsFake::HttpsFake(StreamHandler handler, std::string ip)
    : ip_(std::move(ip)), streamHandler_(std::move(handler)) {
  start();
}

void HttpsFake::start() {
  TestCert cert = ca_.issue({ip_});
  auto tls = net::TlsServerConfig::make(cert.certPem, cert.keyPem);
  if (!tls) throw std::runtime_error("fake TLS: " + tls.error().text);
  tls_ = *tls;
  // Port 0 lets the system pick a free port; origin() reports the listener's address.
  auto l = net::Listener::listen(ip_ + ":0");
  if (!l) throw std::runtime_error("fake listen: " + l.error().text);
  listener_ = std::move(*l);
  // Started last, because acceptLoop() uses tls_ and listener_ without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsFake::~HttpsFake() {
  // The event is fired before the listener closes, so the accept loop sees it and delayed replies
  // wake up. Joining the acceptor next ensures that no worker is added after the swap below.
  stopping_.fire();
  listener_->close();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (net::Conn* c : open_) c->close();
    // The threads are joined outside the lock, because serve() needs mu_ to finish and would
    // otherwise deadlock with this destructor.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string HttpsFake::origin() const { return "https://" + listener_->address(); }

std::vector<HttpRequest> HttpsFake::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsFake::acceptLoop() {
  while (!stopping_.fired()) {
    auto tcp = listener_->accept();
    if (!tcp) {
      if (tcp.error().is(ErrorKind::kClosed)) return;
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, t = std::move(*tcp)]() mutable {
      // The handshake runs on the worker, so a slow or silent client holds up its own thread and
      // not the accept loop.
      auto conn = net::tlsAccept(std::move(t), *tls_, net::deadlineIn(5s));
      if (conn) serve(std::move(*conn));
    });
  }
}

void HttpsFake::serve(std::unique_ptr<net::Conn> conn) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock the destructor takes to close connections: either this thread
    // sees the event, or the destructor finds the connection in open_.
    if (stopping_.fired()) return;
    open_.push_back(conn.get());
  }
  conn->setDeadline(net::deadlineIn(30s));
  if (streamHandler_) {
    if (auto head = readHead(*conn)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*head);
        // Only the record loses its body bytes; the stream handler still gets them in *head.
        requests_.back().body.clear();
      }
      streamHandler_(*head, *conn, stopping_);
    }
  } else if (auto req = readRequest(*conn)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a request whose reply is dropped still shows up in
      // requests().
      requests_.push_back(*req);
    }
    HttpReply reply = handler_(*req);
    if (reply.delay.count() > 0) stopping_.waitFor(reply.delay);
    if (!reply.drop && !stopping_.fired()) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      // With a body of 100 bytes and cutBodyAt = 10, the header announces 100 but only 10 bytes
      // follow before the close.
      out += reply.cutBodyAt ? reply.body.substr(0, *reply.cutBodyAt) : reply.body;
      (void)net::writeString(*conn, out);  // the client may have gone: nothing to do then
    }
  }
  std::lock_guard lock(mu_);
  // The pointer leaves open_ under mu_ before conn is destroyed, so the destructor never closes a
  // connection that is already gone.
  open_.erase(std::find(open_.begin(), open_.end(), conn.get()));
  conn->close();
}

}  // namespace lumacord::testing
