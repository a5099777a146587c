#include "relay/relay_server.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "relay/special_targets.h"
#include "util/encoding.h"
#include "util/task.h"

namespace lumacord::relay {
namespace {

// A client-chosen text made safe for one log line: printable ASCII kept, the rest escaped.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::unique_ptr<net::Conn>> dialTarget(std::string_view target,
                                              std::chrono::seconds timeout) {
  if (target.starts_with(kSpecialPrefix)) return specialTarget(target);
  net::DialOptions opts;
  opts.timeout = timeout;
  auto c = net::dialTcp(target, opts);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<net::Conn>(std::move(*c));
}

}  // namespace

std::string sessionTag(const mux::SessionId& id) {
  return hexEncode(std::span<const std::uint8_t>(id.data(), 4));
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(Options opts) {
  std::vector<mux::ServerKey> keys;
  for (const auto& t : opts.config.tokens) {
    auto bytes = hexDecode(t);
    if (!bytes || bytes->size() != mux::kKeyBytes) return fail("a token is not 64 hex digits");
    mux::ServerKey k;
    std::memcpy(k.data(), bytes->data(), k.size());
    keys.push_back(k);
  }
  if (keys.empty()) return fail("no tokens configured");
  auto tls = net::TlsServerConfig::make(opts.config.certPem, opts.config.keyPem);
  if (!tls) return fail(tls.error());
  std::string listen = opts.config.listen;
  if (listen.starts_with(":")) listen = "0.0.0.0" + listen;
  auto listener = net::Listener::listen(listen);
  if (!listener) return fail(listener.error());
  auto server = std::unique_ptr<RelayServer>(
      new RelayServer(std::move(opts), std::move(keys), std::move(*tls), std::move(*listener)));
  server->log("listening on " + server->address());
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  server->reapThread_ = std::thread([s = server.get()] { s->reapLoop(); });
  return server;
}

RelayServer::RelayServer(Options opts, std::vector<mux::ServerKey> keys,
                         std::shared_ptr<const net::TlsServerConfig> tls,
                         std::unique_ptr<net::Listener> listener)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : std::shared_ptr<Clock>(&systemClock(), [](Clock*) {})),
      keys_(std::move(keys)),
      tls_(std::move(tls)),
      listener_(std::move(listener)) {}

RelayServer::~RelayServer() { stop(); }

std::string RelayServer::address() const { return listener_->address(); }

int RelayServer::sessionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

void RelayServer::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

Result<std::unique_ptr<net::Conn>> RelayServer::dial(std::string_view target) const {
  return dialTarget(target, opts_.limits.dialTimeout);
}

void RelayServer::stop() {
  if (stop_.fired()) return;
  stop_.fire();
  listener_->close();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (reapThread_.joinable()) reapThread_.join();
  std::map<mux::SessionId, std::shared_ptr<mux::Session>> sessions;
  std::set<net::TcpConn*> handshaking;
  {
    std::unique_lock lock(mu_);
    sessions.swap(sessions_);
    handshaking = handshaking_;
  }
  for (auto* c : handshaking) c->close();
  for (auto& [id, s] : sessions) s->Close();
  // Every connection task ends now: handshakes were interrupted, tunnels were killed.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

void RelayServer::acceptLoop() {
  for (;;) {
    auto tcp = listener_->accept();
    if (!tcp) {
      if (tcp.error().is(ErrorKind::kClosed)) return;
      log("accept failed: " + tcp.error().text);
      if (stop_.waitFor(std::chrono::milliseconds(20))) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (pending_ >= opts_.limits.maxPendingHandshakes) {
        (*tcp)->close();  // too many unfinished handshakes: drop without a word
        continue;
      }
      ++pending_;
      ++active_;
      handshaking_.insert(tcp->get());
    }
    // std::function needs a copyable callable: the connection travels in a shared box.
    auto box = std::make_shared<std::unique_ptr<net::TcpConn>>(std::move(*tcp));
    startTask("relay-conn", [this, box] {
      serveConnection(std::move(*box));
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    });
  }
}

void RelayServer::serveConnection(std::unique_ptr<net::TcpConn> tcp) {
  net::TcpConn* raw = tcp.get();
  std::string from = tcp->remoteAddr();
  auto endHandshake = [&] {
    std::lock_guard lock(mu_);
    --pending_;
    handshaking_.erase(raw);
  };
  auto deadline = net::deadlineIn(opts_.limits.handshakeTimeout);
  auto conn = net::tlsAccept(std::move(tcp), *tls_, deadline);
  if (!conn) {
    endHandshake();
    log("handshake with " + from + " failed: " + conn.error().text);
    return;
  }
  std::shared_ptr<mux::Session> session;
  std::string full;  // why a hello is closed without an answer (the client backs off)
  auto join = [&](const mux::SessionId& id) -> std::optional<bool> {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (it->second->TunnelCount() >= opts_.limits.maxTunnelsPerSession) {
        full = "session has " + std::to_string(opts_.limits.maxTunnelsPerSession) + " tunnels";
        return std::nullopt;
      }
      session = it->second;
      return false;
    }
    if (stop_.fired() || static_cast<int>(sessions_.size()) >= opts_.limits.maxSessions) {
      full = std::to_string(opts_.limits.maxSessions) + " sessions held";
      return std::nullopt;
    }
    mux::SessionOptions so;
    so.clock = clock_;
    so.maxStreams = opts_.limits.maxStreamsPerSession;
    // The hook outlives this server object in detached stream tasks: it copies what it uses.
    so.Dial = [timeout = opts_.limits.dialTimeout, log = opts_.log,
               tag = sessionTag(id)](std::string_view target) {
      auto c = dialTarget(target, timeout);
      if (log) {
        log("stream " + tag + " to " + printable(target) + (c ? "" : " failed: " + c.error().text));
      }
      return c;
    };
    session = mux::Session::NewSession(false, id, so);
    sessions_[id] = session;
    return true;
  };
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  auto hello = mux::AcceptHello(**conn, keys_, join, std::max(left, std::chrono::nanoseconds(1)));
  endHandshake();
  if (!hello) {
    log("hello from " + from + " refused: " + (full.empty() ? hello.error().text : full));
    (*conn)->close();
    return;
  }
  std::string tag = sessionTag(hello->session);
  std::string name = printable(hello->name);
  if (hello->fresh) log("session " + tag + " opened");
  auto tunnel = session->AddTunnel(std::move(*conn), hello->name);
  log("tunnel " + tag + "/" + name + " opened from " + from);
  tunnel->Done().wait();
  log("tunnel " + tag + "/" + name + " closed");
}

void RelayServer::reapLoop() {
  while (clock_->sleepFor(opts_.limits.reapPeriod, &stop_)) reapOnce();
}

void RelayServer::reapOnce() {
  SteadyTime now = clock_->now();
  std::vector<std::shared_ptr<mux::Session>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& s = it->second;
      if (s->TunnelCount() == 0 && now - s->GoneSince() >= opts_.limits.idleSession) {
        idle.push_back(s);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : idle) {
    s->Close();  // resets its streams
    log("session " + sessionTag(s->ID) + " closed after " +
        std::to_string(opts_.limits.idleSession.count()) + " s without tunnels");
  }
}

}  // namespace lumacord::relay
