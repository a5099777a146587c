// The tunnel dial against TLS listeners on loopback.
#include "core/uplink/tunnel_dial.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

#include "core/links/dial.h"
#include "core/uplink/tls_listener.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

// A relay stand-in that only completes the TLS handshake.
class TlsServer : public testing::TlsListener {
 public:
  explicit TlsServer(const std::string& address = "127.0.0.1:0")
      : TlsListener(&TlsListener::holdOpen, address) {}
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

// Outside test mode the dial is bound to the link; a server given by an IPv6 address is
// reached over IPv6 on a link that has a usable IPv6 address, and not at all (no attempt) on
// a link without one.
TEST(DialTunnel, BoundAndIPv6WhereTheLinkHasIt) {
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
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, kNoIpv6Text);
  EXPECT_EQ(v6.handshakes(), 0);

  LinkInfo dual = loopbackLink();
  dual.ip6 = "::1";
  c = dialTunnel(dual, s, start);
  ASSERT_TRUE(c) << c.error().text;
  (*c)->close();
  // The same link still reaches an IPv4 server over IPv4.
  c = dialTunnel(dual, relay.server(), start);
  ASSERT_TRUE(c) << c.error().text;
  (*c)->close();
}

}  // namespace
}  // namespace lumacord::core
