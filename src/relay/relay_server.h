// lumacord-server: the relay that the core's tunnels reach. TLS 1.3 listener; each
// connection says its hello, is checked against the configured keys and joins (or creates)
// the session its ID names, as one more tunnel; streams of a session are dialled here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mux/hello.h"
#include "mux/session.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/relay_config.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::relay {

// What protects the relay's memory and threads from clients, and how long things may take.
struct RelayLimits {
  // Connections still in their TLS handshake or hello. Further ones are closed at once, so
  // a burst of silent or garbage connections cannot pile up threads.
  int maxPendingHandshakes = 128;
  // TLS handshake and hello together; a silent client is dropped after this.
  std::chrono::seconds handshakeTimeout{15};
  // Sessions held at once; a hello for a new session beyond it is closed without an answer.
  int maxSessions = 64;
  // Tunnels per session (the core keeps two per link); further ones are closed.
  int maxTunnelsPerSession = 32;
  // Open streams per session; further streams are reset.
  int maxStreamsPerSession = 4096;
  // A session without any tunnel for this long is closed and its streams reset.
  std::chrono::seconds idleSession{120};
  // How often idle sessions are looked for.
  std::chrono::seconds reapPeriod{10};
  // Connecting to a stream's target.
  std::chrono::seconds dialTimeout{10};
};

// One line of the relay's log (standard error in the program). Never given a key or token.
using LogFn = std::function<void(std::string_view line)>;

class RelayServer {
 public:
  struct Options {
    RelayConfig config;
    RelayLimits limits;
    std::shared_ptr<Clock> clock;  // null: the system clock
    LogFn log;                     // null: no log
  };

  // Listens on the configured address and starts serving. Fails on a bad certificate or
  // key, a bad token or an address that cannot be listened on.
  [[nodiscard]] static Result<std::unique_ptr<RelayServer>> start(Options opts);
  ~RelayServer();

  // The address really listened on ("0.0.0.0:443", "127.0.0.1:40123").
  std::string address() const;
  int sessionCount() const;
  // Stops accepting and closes every session. Idempotent.
  void stop();

  // The stream dialler of every session: special targets, else TCP with the dial timeout.
  Result<std::unique_ptr<net::Conn>> dial(std::string_view target) const;

 private:
  RelayServer(Options opts, std::vector<mux::ServerKey> keys,
              std::shared_ptr<const net::TlsServerConfig> tls,
              std::unique_ptr<net::Listener> listener);
  void acceptLoop();
  void serveConnection(std::unique_ptr<net::TcpConn> tcp);
  void reapLoop();
  void reapOnce();
  void log(const std::string& line) const;

  // Constant after construction.
  const Options opts_;
  const std::shared_ptr<Clock> clock_;
  const std::vector<mux::ServerKey> keys_;
  const std::shared_ptr<const net::TlsServerConfig> tls_;
  const std::unique_ptr<net::Listener> listener_;

  mutable std::mutex mu_;  // guards everything below up to stop_
  std::map<mux::SessionId, std::shared_ptr<mux::Session>> sessions_;
  int pending_ = 0;                      // connections in their handshake or hello
  int active_ = 0;                       // connection tasks running
  std::condition_variable idle_;         // signalled when active_ drops to 0
  std::set<net::TcpConn*> handshaking_;  // closed by stop() to end waiting handshakes

  Event stop_;
  std::thread acceptThread_, reapThread_;
};

// Short printable form of a session ID for the log (its first four bytes in hex).
std::string sessionTag(const mux::SessionId& id);

}  // namespace lumacord::relay
