// A relay stand-in on loopback: TLS with a certificate made like the relay's; each connection
// that completes the handshake is handed to a handler, one at a time, on the listener's task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/state/config.h"
#include "net/server_cert.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::core::testing {

class TlsListener {
 public:
  // Handles one connection; the connection is closed when it returns.
  using Handler = std::function<void(net::Conn&)>;

  explicit TlsListener(Handler handler, const std::string& address = "127.0.0.1:0")
      : handler_(std::move(handler)) {
    cert_ = *net::makeCert();
    auto l = net::Listener::listen(address);
    if (!l) return;
    listener_ = std::move(*l);
    tls_ = *net::TlsServerConfig::make(cert_.certPem, cert_.keyPem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsListener() {
    if (!listener_) return;
    listener_->close();
    thread_.join();
  }

  // False when the address could not be listened on.
  bool ok() const { return listener_ != nullptr; }
  std::string address() const { return listener_->address(); }
  int handshakes() const { return handshakes_; }

  // A server record for this listener: 127.0.0.1, its port, the given key, its pin.
  ServerCfg server(const std::string& key = std::string(64, '7')) const {
    ServerCfg s;
    s.host = "127.0.0.1";
    s.port = listener_->port();
    s.key = key;
    s.pin = cert_.pin;
    return s;
  }

  // Waits until the client closes the connection (or sends a byte).
  static void holdOpen(net::Conn& c) {
    std::uint8_t b;
    (void)c.read({&b, 1});
  }

 private:
  void serve() {
    for (;;) {
      auto tcp = listener_->accept();
      if (!tcp) return;
      auto conn = net::tlsAccept(std::move(*tcp), *tls_, net::deadlineIn(std::chrono::seconds(5)));
      if (!conn) continue;
      ++handshakes_;
      handler_(**conn);
      (*conn)->close();
    }
  }

  Handler handler_;
  net::ServerCert cert_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<const net::TlsServerConfig> tls_;
  std::atomic<int> handshakes_ = 0;
  std::thread thread_;
};

}  // namespace lumacord::core::testing
