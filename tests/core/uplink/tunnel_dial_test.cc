// The tunnel dial against TLS listeners on loopback.
#include "core/uplink/tunnel_dial.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <thread>

#include "net/server_cert.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

// A TLS listener with a made certificate; holds each connection until the client closes it.
class TlsServer {
 public:
  explicit TlsServer(const std::string& address = "127.0.0.1:0") {
    cert_ = *net::makeCert();
    auto l = net::Listener::listen(address);
    if (!l) return;
    listener_ = std::move(*l);
    tls_ = *net::TlsServerConfig::make(cert_.certPem, cert_.keyPem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    if (!listener_) return;
    listener_->close();
    thread_.join();
  }
  bool ok() const { return listener_ != nullptr; }
  ServerCfg server() const {
    ServerCfg s;
    s.host = "127.0.0.1";
    s.port = listener_->port();
    s.key = std::string(64, '7');
    s.pin = cert_.pin;
    return s;
  }
  std::string address() const { return listener_->address(); }
  std::uint16_t port() const { return listener_->port(); }
  int handshakes() const { return handshakes_; }

 private:
  void serve() {
    for (;;) {
      auto tcp = listener_->accept();
      if (!tcp) return;
      auto conn = net::tlsAccept(std::move(*tcp), *tls_, net::deadlineIn(5s));
      if (!conn) continue;
      ++handshakes_;
      std::uint8_t b;
      (void)(*conn)->read({&b, 1});
    }
  }
  net::ServerCert cert_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<const net::TlsServerConfig> tls_;
  std::atomic<int> handshakes_ = 0;
  std::thread thread_;
};

LinkInfo loopbackLink() { return {"lo", "Leitung lo", "127.0.0.1", ::if_nametoindex("lo"), false}; }

// In test mode a link's tunnels go to its test-link address, unbound; a link without an
// entry dials the server itself. The pin is checked either way.
TEST(DialTunnel, TestModeUsesTheTestLinkAddress) {
  TlsServer relay;
  ASSERT_TRUE(relay.ok());
  StartValues start;
  start.testLinks = NameMap{{"a", relay.address()}};
  ServerCfg unreachable = relay.server();
  unreachable.port = 1;  // only the test-link address leads to the relay

  auto c = dialTunnel({"a", "a", "127.0.0.1", 1, false}, unreachable, start);
  ASSERT_TRUE(c) << c.error().text;
  (*c)->close();
  c = dialTunnel({"b", "b", "127.0.0.1", 2, false}, relay.server(), start);
  ASSERT_TRUE(c) << c.error().text;
  (*c)->close();

  ServerCfg wrongPin = unreachable;
  wrongPin.pin = std::string(64, 'c');
  c = dialTunnel({"a", "a", "127.0.0.1", 1, false}, wrongPin, start);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "falsches Server-Zertifikat");
}

// Outside test mode the dial is bound to the link and IPv4 only: a server given by an IPv6
// address is not reached, even when it listens there.
TEST(DialTunnel, BoundAndIPv4Only) {
  TlsServer relay;
  ASSERT_TRUE(relay.ok());
  StartValues start;  // not test mode
  auto c = dialTunnel(loopbackLink(), relay.server(), start);
  ASSERT_TRUE(c) << c.error().text;
  (*c)->close();

  TlsServer v6("[::1]:0");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  ServerCfg s = v6.server();
  s.host = "::1";
  c = dialTunnel(loopbackLink(), s, start);
  EXPECT_FALSE(c);
  EXPECT_EQ(v6.handshakes(), 0);
}

}  // namespace
}  // namespace lumacord::core
