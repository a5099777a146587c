// The local proxy against real loopback connections: what clients are answered, what reaches
// the target, and that no refused head is ever routed.
#include "core/proxy/local_proxy.h"

#include <gtest/gtest.h>

#include "core/proxy/bad_heads.h"
#include "core/proxy/info.h"
#include "core/proxy/pref_conn.h"
#include "core/proxy/proxy_fixture.h"
#include "util/ip.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Puts a proxy in front of a local origin server, with two routes that record their targets. A
// test fills proxy_ first, usually through start(), because dial() and exchange() use it
// unchecked. exchange() suits clients that send everything at once; tests that need timing or
// several writes take a connection from dial().
class LocalProxyTest : public ::testing::Test {
 protected:
  // Starts the proxy with route_ (or another route) on a free port.
  void start(RouteFn route = nullptr, std::chrono::milliseconds headTimeout = kHeadTimeout) {
    ServeOptions o;
    // Without a route of its own a test gets route_, which records the target's name but connects
    // to origin_, so names like h:443 are not looked up.
    o.route = route ? std::move(route) : route_.fn();
    o.headTimeout = headTimeout;
    auto p = LocalProxy::start(0, std::move(o));
    // A failed assertion here returns from start() alone; the test would go on with proxy_ still
    // null.
    ASSERT_TRUE(p) << p.error().text;
    proxy_ = std::move(*p);
  }

  std::unique_ptr<net::TcpConn> dial() {
    auto c = net::dialTcp(joinHostPort("127.0.0.1", proxy_->port()));
    EXPECT_TRUE(c) << c.error().text;
    return c ? std::move(*c) : nullptr;
  }

  // Sends bytes, half-closes, and returns everything the proxy answers until it closes.
  // Sending may fail: the proxy may close before it has read a refused head to its end.
  std::string exchange(std::string_view bytes) {
    auto c = dial();
    if (!c) return "(no connection)";
    // The half-close matters to origin_, which reads until end of stream before it replies;
    // without it both sides would wait for each other.
    if (net::writeString(*c, bytes)) (void)c->closeWrite();
    return readAll(*c);
  }

  // Declared in this order so that the proxy (and its connection tasks) ends first.
  Origin origin_{"R", ""};
  // origin_ must be declared before this member, since its address is read while route_ is being
  // built.
  RecordingRoute route_{origin_.address()};  // carries to origin_
  RecordingRoute closing_;                   // closes what it is handed
  std::unique_ptr<LocalProxy> proxy_;
};

TEST_F(LocalProxyTest, ConnectIsAnsweredAndRoutedToItsAuthority) {
  start(closing_.fn());
  const std::pair<const char*, const char*> cases[] = {
      {"example.com:8443", "example.com:8443"},
      {"example.com", "example.com:443"},
      {"10.0.0.1:22", "10.0.0.1:22"},
      {"[::1]", "[::1]:443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
  };
  size_t n = 0;
  for (const auto& [authority, target] : cases) {
    SCOPED_TRACE(authority);
    EXPECT_EQ(exchange("CONNECT "s + authority + " HTTP/1.1\r\nHost: x\r\n\r\n"), kEstablished);
    // The count rises with each case, so the wait ends once this case's target is in, and back()
    // returns it.
    EXPECT_EQ(closing_.waitTargets(++n).back(), target);
  }
}

TEST_F(LocalProxyTest, ConnectIsAnsweredBeforeTheTargetIsTried) {
  Event release;
  // Holds the connection until the test has seen the answer. The limit of ten seconds keeps a
  // failing test from blocking for good.
  start([&](const std::string&, std::unique_ptr<net::Conn> conn) {
    release.waitFor(10s);
    conn->close();
  });
  auto c = dial();
  ASSERT_TRUE(net::writeString(*c, "CONNECT slow.example:443 HTTP/1.1\r\n\r\n"));
  // Reads exactly the length of the answer: the connection stays open while the route waits, so
  // reading to end of stream would block.
  std::string got(kEstablished.size(), '\0');
  EXPECT_TRUE(net::readFull(*c, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
  EXPECT_EQ(got, kEstablished);
  // Has to come before the reset, which waits for the connection tasks and would otherwise sit out
  // the route's ten seconds.
  release.fire();
  proxy_.reset();  // the route refers to release
}

// A TLS greeting sent in the same packet as the CONNECT reaches the target first, then the
// rest of the client's stream; the target's answer reaches the client after the 200.
TEST_F(LocalProxyTest, ConnectDeliversBytesReadAheadFirst) {
  start();
  auto c = dial();
  // The s suffix keeps the zero byte; as a plain C string the greeting would end after three
  // bytes.
  std::string greeting = "\x16\x03\x01\x00\x05hello"s;
  ASSERT_TRUE(net::writeString(*c, "CONNECT h:443 HTTP/1.1\r\n\r\n" + greeting));
  ASSERT_TRUE(net::writeString(*c, " and the rest"));
  ASSERT_TRUE(c->closeWrite());
  // R is the origin's reply, sent once its reading has ended, so receiving it also shows that the
  // client's half-close was carried through the proxy.
  EXPECT_EQ(readAll(*c), std::string(kEstablished) + "R");
  EXPECT_EQ(origin_.received(), greeting + " and the rest");
  EXPECT_EQ(route_.targets(), std::vector<std::string>{"h:443"});
}

TEST_F(LocalProxyTest, ForwardedRequestsReachTheOriginRewritten) {
  start();
  struct Case {
    const char* name;
    std::string client;  // everything the client sends
    std::string target;  // where it is routed
    std::string origin;  // what the origin server receives
    std::string answer;  // what the client receives
  };
  // Bytes after the first head pass as they are. Chunk extensions and trailers therefore arrive
  // unchanged, and a second request keeps its absolute target and its Proxy-Connection.
  const Case cases[] = {
      {"GET with Proxy-Connection",
       "GET http://H/a?b=1 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n", "H:80",
       "GET /a?b=1 HTTP/1.1\r\nHost: H\r\nAccept: */*\r\nConnection: close\r\n\r\n", "R"},
      {"chunked body byte for byte",
       "POST http://h:8080/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
       "h:8080",
       "POST /up HTTP/1.1\r\nHost: h:8080\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
       "\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
       "R"},
      {"Expect 100-continue answered at once",
       "POST http://h/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody", "h:80",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody",
       "HTTP/1.1 100 Continue\r\n\r\nR"},
      {"a second request passes unchanged",
       "GET http://h/1 HTTP/1.1\r\n\r\nGET http://h/2 HTTP/1.1\r\nProxy-Connection: x\r\n\r\n",
       "h:80",
       "GET /1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
       "GET http://h/2 HTTP/1.1\r\nProxy-Connection: x\r\n\r\n",
       "R"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.client), c.answer);
    // received() takes an index from 0 and waitTargets() a count from 1, so n is raised between
    // the two calls.
    EXPECT_EQ(origin_.received(n), c.origin);
    EXPECT_EQ(route_.waitTargets(++n).back(), c.target);
  }
}

TEST_F(LocalProxyTest, RequestsToTheProxyGetThePacFileOrTheInfoText) {
  start();
  int port = proxy_->port();
  std::string pac = pacText(port);
  std::string pacAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
      "Cache-Control: no-store\r\nContent-Length: " +
      std::to_string(pac.size()) + "\r\nConnection: close\r\n\r\n" + pac;
  std::string info = infoText(port);
  std::string infoAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(info.size()) + "\r\nConnection: close\r\n\r\n" + info;
  // The decoded path decides: a query, a percent escape or another method makes no difference,
  // while /x/proxy.pac is a different path and gets the info text.
  const std::pair<std::string, const std::string*> cases[] = {
      {"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &pacAnswer},
      {"GET /proxy.pac?v=1712345 HTTP/1.1\r\n\r\n", &pacAnswer},
      {"GET /proxy%2epac HTTP/1.0\r\n\r\n", &pacAnswer},
      {"POST /proxy.pac HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", &pacAnswer},
      {"GET / HTTP/1.1\r\n\r\n", &infoAnswer},
      {"GET /proxy HTTP/1.1\r\n\r\n", &infoAnswer},
      {"GET /x/proxy.pac HTTP/1.1\r\n\r\n", &infoAnswer},
      {"OPTIONS * HTTP/1.1\r\n\r\n", &infoAnswer},
      {"DELETE /anything?x HTTP/1.1\r\n\r\n", &infoAnswer},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(exchange(request), *answer);
  }
  EXPECT_NE(pac.find("PROXY 127.0.0.1:" + std::to_string(port) + "; DIRECT"), std::string::npos);
  EXPECT_TRUE(info.starts_with("Lumacord 1.0.0"));
  EXPECT_TRUE(route_.targets().empty());
}

TEST_F(LocalProxyTest, RefusedHeadsAreClosedWithoutReplyAndNeverRouted) {
  start();
  std::vector<BadHead> heads = badHeads();
  heads.push_back(
      {"head larger than the reader",
       "GET http://h/ HTTP/1.1\r\nX: " + std::string(kHeadBufferBytes, 'a') + "\r\n\r\n"});
  heads.push_back({"client ends inside the head", "GET http://h/ HTTP/1.1\r\nX: y\r\n"});
  heads.push_back({"client sends nothing", ""});
  for (const auto& b : heads) {
    SCOPED_TRACE(b.why);
    // An empty answer means the connection was opened and then closed without a word; a failed
    // dial would give "(no connection)" and not pass.
    EXPECT_EQ(exchange(b.head), "");
  }
  proxy_.reset();  // every connection task has ended
  EXPECT_TRUE(route_.targets().empty());
  EXPECT_EQ(origin_.connections(), 0u);
}

TEST_F(LocalProxyTest, SilentClientsAreClosedAtTheHeadTimeout) {
  start(nullptr, 300ms);
  // Nothing at all, an HTTP head without its blank line, and the first byte of a SOCKS greeting.
  // The client does not half-close, so the proxy sees no end of stream and has to give up by
  // itself.
  for (std::string sent : {"", "GET http://h/ HTTP/1.1\r\n", "\x05"}) {
    SCOPED_TRACE(sent);
    auto c = dial();
    ASSERT_TRUE(net::writeString(*c, sent));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readAll(*c), "");
    // The proxy's timeout may begin before this clock does, so the check allows 100 ms less than
    // the 300 ms that were set.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
  EXPECT_TRUE(route_.targets().empty());
}

// The head timeout bounds the whole negotiation, not each read: a slow client within it is
// served.
TEST_F(LocalProxyTest, SlowSocksClientWithinTheTimeoutIsServed) {
  start(nullptr, 2s);
  auto c = dial();
  ASSERT_TRUE(net::writeString(*c, "\x05"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(net::writeString(*c, "\x01\x00"s));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(net::writeString(*c, "\x05\x01\x00\x03\x01h\x00\x50"s));
  ASSERT_TRUE(c->closeWrite());
  EXPECT_EQ(readAll(*c), "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00R"s);
  EXPECT_EQ(route_.targets(), std::vector<std::string>{"h:80"});
}

// Each row sends its whole SOCKS dialogue at once and half-closes. A complete greeting is answered
// with 05 00, even when method 02 is the only one offered. BIND and UDP ASSOCIATE get reply code
// 7; a wrong version, an unknown address type or a request cut short gets nothing after the
// greeting.
TEST_F(LocalProxyTest, Socks5) {
  start(closing_.fn());
  const std::string kHello = "\x05\x00"s;                               // 05 00
  // Version, code and a zero byte, then address type 1 with a zero IPv4 address and port: ten
  // bytes, also when the client asked for a name or IPv6.
  const std::string kOk = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;  // success
  const std::string kNotSupported = "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* name;
    std::string client, answer, target;  // target empty: nothing routed
  };
  // Literals are split where a hex digit would follow an escape: joined, \x0b and example would
  // read as \x0be. Ports are big-endian, so 1f 90 is 8080. An IPv4-mapped address becomes plain
  // IPv4, and a name with a colon gets brackets, which keeps [a:b]:1 distinct from a:b:1.
  const Case cases[] = {
      {"domain name, only user/password offered",
       "\x05\x01\x02"
       "\x05\x01\x00\x03\x0b"
       "example.com\x01\xbb"s,
       kHello + kOk, "example.com:443"},
      {"IPv4", "\x05\x01\x00\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s, kHello + kOk,
       "10.1.2.3:80"},
      {"IPv6 loopback", "\x05\x01\x00\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s,
       kHello + kOk, "[::1]:80"},
      {"IPv4-mapped IPv6",
       "\x05\x01\x00\x05\x01\x00\x04"s + std::string(10, '\0') +
           "\xff\xff\xc0\xa8\x01\x0a\x1f\x90"s,
       kHello + kOk, "192.168.1.10:8080"},
      {"empty domain name", "\x05\x01\x00\x05\x01\x00\x03\x00\x01\xbb"s, kHello + kOk, ":443"},
      {"domain name with a colon",
       "\x05\x01\x00\x05\x01\x00\x03\x03"
       "a:b\x00\x01"s,
       kHello + kOk, "[a:b]:1"},
      {"several methods offered", "\x05\x03\x00\x01\x02\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x16"s,
       kHello + kOk, "127.0.0.1:22"},
      {"UDP ASSOCIATE", "\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s,
       kHello + kNotSupported, ""},
      {"BIND", "\x05\x01\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s, kHello + kNotSupported, ""},
      {"wrong version in the request", "\x05\x01\x00\x04\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s,
       kHello, ""},
      {"unknown address type", "\x05\x01\x00\x05\x01\x00\x02\x0a\x00\x00\x01\x00\x50"s, kHello, ""},
      {"greeting cut short", "\x05\x03\x00"s, "", ""},
      {"request cut short",
       "\x05\x01\x00\x05\x01\x00\x03\x0b"
       "example"s,
       kHello, ""},
      {"port cut short", "\x05\x01\x00\x05\x01\x00\x01\x0a\x00\x00\x01\x00"s, kHello, ""},
  };
  size_t routed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.client), c.answer);
    if (!c.target.empty()) {
      EXPECT_EQ(closing_.waitTargets(++routed).back(), c.target);
    }
  }
  proxy_.reset();
  // With the tasks ended no further target can arrive, so the equal count proves that the refused
  // rows were not routed.
  EXPECT_EQ(closing_.targets().size(), routed);
}

TEST_F(LocalProxyTest, SocksDeliversBytesReadAheadFirst) {
  start();
  auto c = dial();
  ASSERT_TRUE(net::writeString(*c,
                               "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"
                               "early"s));
  ASSERT_TRUE(net::writeString(*c, " late"));
  ASSERT_TRUE(c->closeWrite());
  EXPECT_EQ(readAll(*c), "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00R"s);
  EXPECT_EQ(origin_.received(), "early late");
}

// Twenty consecutive ports held by this test, or nullopt when none can be found quickly.
std::optional<std::pair<int, std::vector<std::unique_ptr<net::Listener>>>> holdTwentyPorts() {
  // Tries up to 41 bases, 997 ports apart. A base with one port taken is given up, and held
  // releases its ports at the end of the round, before the next base is tried.
  for (int base = 20000; base < 60000; base += 997) {
    std::vector<std::unique_ptr<net::Listener>> held;
    for (int p = base; p < base + kProxyPortTries; ++p) {
      auto l = net::Listener::listen(joinHostPort("127.0.0.1", p));
      if (!l) break;
      held.push_back(std::move(*l));
    }
    if (held.size() == kProxyPortTries) return std::make_pair(base, std::move(held));
  }
  return std::nullopt;
}

TEST_F(LocalProxyTest, TakenPortsAreSkippedAndAllTwentyTakenFails) {
  auto held = holdTwentyPorts();
  ASSERT_TRUE(held);
  auto [base, listeners] = std::move(*held);
  ServeOptions o;
  o.route = route_.fn();

  // With base 20000 the ports 20000 to 20019 are tried, so the error has to name 20019.
  auto failed = LocalProxy::start(base, o);
  ASSERT_FALSE(failed);
  // The error of the last port tried.
  EXPECT_NE(failed.error().text.find(std::to_string(base + kProxyPortTries - 1)), std::string::npos)
      << failed.error().text;

  listeners.back().reset();  // free the last one: it is the one left
  auto p = LocalProxy::start(base, o);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ((*p)->port(), base + kProxyPortTries - 1);
  proxy_ = std::move(*p);
  EXPECT_NE(exchange("GET / HTTP/1.1\r\n\r\n").find("Lumacord 1.0.0"), std::string::npos);
}

TEST(LocalProxyStart, PortsBeyondTheRangeFail) {
  // After 65535 comes 65536, which is no port, and from -30 all twenty tries stay negative. The
  // low 32 bits of 1 << 40 are zero: cut down to 32 bits it would become 0, which asks for a free
  // port and would succeed.
  for (std::int64_t first : {std::int64_t{65535}, std::int64_t{-30}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(first);
    auto p = LocalProxy::start(first, {});
    if (first == 65535 && p) continue;  // 65535 itself happened to be free: fine
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().text.find("invalid address"), std::string::npos) << p.error().text;
  }
}

TEST(PrefConn, ReadsThePrefixFirstAndHalfClosesWhereItCan) {
  auto inner = std::make_unique<ScriptConn>(std::vector<std::string>{"world"});
  // PrefConn takes over ownership; this pointer is for looking inside and is valid while c lives.
  ScriptConn* raw = inner.get();
  PrefConn c(std::move(inner), Bytes{'h', 'i', ' '});
  EXPECT_EQ(readAll(c), "hi world");
  // The script connection cannot half-close: nothing happens, and it is not closed.
  EXPECT_TRUE(c.canCloseWrite());
  EXPECT_TRUE(c.closeWrite());
  EXPECT_FALSE(raw->closed);
  ASSERT_TRUE(net::writeString(c, "x"));
  EXPECT_EQ(raw->written, "x");
}

}  // namespace
}  // namespace lumacord::core
