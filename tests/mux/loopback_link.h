// Joins a client session and an accepting session by tunnels over loopback TCP or TLS, each
// opened with the real hello on both sides, as the core's dial loop and the relay do. Used by
// the integration tests and the protocol benchmark.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "fakes/test_cert.h"
#include "mux/hello.h"
#include "mux/session.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::mux::testing {

enum class Transport { kTcp, kTls };

inline const char* transportName(Transport t) { return t == Transport::kTcp ? "tcp" : "tls"; }

struct TunnelPair {
  std::shared_ptr<Tunnel> client, server;
};

class LoopbackLink {
 public:
  explicit LoopbackLink(Transport transport) : transport_(transport) {
    key_.fill(0x5A);
    auto l = net::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().text);
    listener_ = std::move(*l);
    if (transport == Transport::kTls) {
      auto cert = lumacord::testing::makeTestCert("lumacord");
      auto srv = net::TlsServerConfig::make(cert.certPem, cert.keyPem);
      auto cli = net::TlsClientConfig::make({.serverName = "lumacord", .verifyChain = false});
      if (!srv || !cli) throw std::runtime_error("tls config");
      serverTls_ = std::move(*srv);
      clientTls_ = std::move(*cli);
    }
  }

  // Where tunnels connect; a test may put a forwarder in front and dial that instead.
  std::string address() const { return listener_->address(); }

  // A connected pair over the transport, without a hello: {dialled end, accepted end}.
  Result<std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>>> rawPair(
      const std::string& via = {}) {
    auto accepted = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<net::Conn>> {
      auto tcp = listener_->accept();
      if (!tcp) return fail(tcp.error());
      return secure(std::move(*tcp), false);
    });
    auto tcp = net::dialTcp(via.empty() ? address() : via, {.timeout = std::chrono::seconds(5)});
    Result<std::unique_ptr<net::Conn>> dialled = fail("not dialled");
    if (tcp) dialled = secure(std::move(*tcp), true);
    if (!dialled) {
      listener_->close();  // lets the accepting half give up
      (void)accepted.get();
      return fail(dialled.error());
    }
    auto other = accepted.get();
    if (!other) return fail(other.error());
    return std::pair(std::move(*dialled), std::move(*other));
  }

  // Opens one tunnel named `name` between the sessions, dialling `via` (default: address()).
  Result<TunnelPair> connect(Session& client, Session& server, const std::string& name,
                             const std::string& via = {}) {
    auto pair = rawPair(via);
    if (!pair) return fail(pair.error());
    auto& [near, far] = *pair;
    auto accepted = std::async(std::launch::async, [&]() -> Result<std::shared_ptr<Tunnel>> {
      auto hello = AcceptHello(*far, {&key_, 1}, [&](const SessionId& id) {
        return id != server.ID;  // the accepting session exists already
      });
      if (!hello) return fail(hello.error());
      return server.AddTunnel(std::move(far), hello->name);
    });
    auto fresh = ClientHello(*near, name, key_, client.ID);
    auto serverSide = accepted.get();
    if (!fresh) return fail(fresh.error());
    if (!serverSide) return fail(serverSide.error());
    return TunnelPair{client.AddTunnel(std::move(near), name), std::move(*serverSide)};
  }

 private:
  Result<std::unique_ptr<net::Conn>> secure(std::unique_ptr<net::TcpConn> tcp, bool client) {
    if (transport_ == Transport::kTcp) return std::unique_ptr<net::Conn>(std::move(tcp));
    auto deadline = net::deadlineIn(std::chrono::seconds(10));
    return client ? net::tlsConnect(std::move(tcp), *clientTls_, deadline)
                  : net::tlsAccept(std::move(tcp), *serverTls_, deadline);
  }

  Transport transport_;
  ServerKey key_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<const net::TlsServerConfig> serverTls_;
  std::shared_ptr<const net::TlsClientConfig> clientTls_;
};

}  // namespace lumacord::mux::testing
