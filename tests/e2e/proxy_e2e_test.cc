// The local proxy of the real lumacord-core: curl (HTTP proxy requests, CONNECT, SOCKS5) and a
// TLS client reach origin servers byte-exact on the direct path, the proxy serves its PAC file
// and info text, and start-up copes with taken ports. Clients and origins live in the core's
// network namespace: curl through nsenter, origins as sockets this process makes there
// (e2e/netns.h).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <random>

#include "core/proxy/proxy_fixture.h"
#include "e2e/core_process.h"
#include "e2e/curl.h"
#include "e2e/netns.h"
#include "fakes/test_cert.h"
#include "net/copy.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using core::Origin;

constexpr int kDefaultPort = 18765;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string randomBody(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string okResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ProxyE2e : public ::testing::Test {
 protected:
  void SetUp() override { LUMACORD_REQUIRE_NETNS(); }

  // Starts the core and reads the port from its first state event.
  void startCore(CoreOptions opts = {}) {
    core_ = CoreProcess::start(std::move(opts));
    ASSERT_TRUE(core_);
    auto state = core_->waitEvent("state");
    ASSERT_TRUE(state) << core_->errorOutput();
    port_ = (*state)["port"];
    proxy_ = "127.0.0.1:" + std::to_string(port_);
  }

  // An origin server in the core's namespace.
  std::unique_ptr<Origin> origin(std::string reply, std::string until) {
    InNetnsOf in(core_->pid());
    EXPECT_TRUE(in.ok());
    return in.ok() ? std::make_unique<Origin>(reply, until) : nullptr;
  }

  std::unique_ptr<CoreProcess> core_;
  int port_ = 0;
  std::string proxy_;  // 127.0.0.1:port
};

TEST_F(ProxyE2e, HttpProxyRequestsReachTheOriginRewritten) {
  startCore();
  struct Case {
    const char* name;
    std::vector<std::string> args;  // besides the proxy and the URL
    std::string path, until, originSees;
  };
  const Case cases[] = {
      {"GET",
       {},
       "/a/b?c=d",
       "\r\n\r\n",
       "GET /a/b?c=d HTTP/1.1\r\nHost: {origin}\r\nAccept: */*\r\nUser-Agent: lumacord-e2e\r\n"
       "Connection: close\r\n\r\n"},
      {"POST",
       {"--data-binary", "hello"},
       "/up",
       "hello",
       "POST /up HTTP/1.1\r\nHost: {origin}\r\nAccept: */*\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: lumacord-e2e\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\nhello"},
  };
  std::string body = randomBody(300'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = origin(okResponse(body), c.until);
    ASSERT_TRUE(o);
    std::vector<std::string> args = {"-x", "http://" + proxy_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("http://" + o->address() + c.path);
    auto r = curl(core_->pid(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == body) << "body differs (" << r.out.size() << " bytes)";
    std::string want = c.originSees;
    want.replace(want.find("{origin}"), 8, o->address());
    EXPECT_EQ(o->received(), want);
  }
}

TEST_F(ProxyE2e, CurlTunnelsThroughConnectAndSocks5) {
  startCore();
  std::string body = randomBody(1'000'000);
  const std::vector<std::string> modes[] = {
      {"-p", "-x", "http://{proxy}"},
      {"--socks5-hostname", "{proxy}"},  // the name goes to the proxy (address type 3)
      {"--socks5", "{proxy}"},           // an IPv4 address (address type 1)
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode[0]);
    auto o = origin(okResponse(body), "\r\n\r\n");
    ASSERT_TRUE(o);
    std::vector<std::string> args;
    for (std::string a : mode) {
      if (auto at = a.find("{proxy}"); at != std::string::npos) a.replace(at, 7, proxy_);
      args.push_back(a);
    }
    args.push_back("http://" + o->address() + "/t");
    auto r = curl(core_->pid(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == body) << "body differs (" << r.out.size() << " bytes)";
    // Inside the tunnel the request is the client's own, untouched.
    EXPECT_EQ(o->received(), "GET /t HTTP/1.1\r\nHost: " + o->address() +
                                 "\r\nUser-Agent: lumacord-e2e\r\nAccept: */*\r\n\r\n");
  }
}

// A TLS client whose greeting goes out in the same packet as its CONNECT request: the proxy
// must deliver the greeting to the origin first, and the TLS session then carries data
// byte-exact both ways.
TEST_F(ProxyE2e, ConnectCarriesATlsGreetingSentWithTheRequest) {
  startCore();
  auto cert = makeTestCert("origin.test");
  auto serverCfg = net::TlsServerConfig::make(cert.certPem, cert.keyPem);
  auto clientCfg = net::TlsClientConfig::make({.serverName = "origin.test", .verifyChain = false});
  ASSERT_TRUE(serverCfg && clientCfg);

  // The origin: a TLS echo server in the core's namespace.
  std::unique_ptr<net::Listener> listener;
  {
    InNetnsOf in(core_->pid());
    ASSERT_TRUE(in.ok());
    auto l = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text;
    listener = std::move(*l);
  }
  // The client's TLS runs over one end of a socket pair; this thread relays the other end.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto relayEnd = std::make_unique<net::TcpConn>(sv[1]);

  std::thread originTask([&] {
    auto tcp = listener->accept();
    if (!tcp) return;
    auto tls = net::tlsAccept(std::move(*tcp), **serverCfg, net::deadlineIn(10s));
    if (!tls) return;
    (*tls)->setReadDeadline(net::deadlineIn(20s));  // a failed test must not hang here
    std::uint8_t buf[16384];
    for (;;) {
      auto n = (*tls)->read(buf);
      if (!n || *n == 0 || !(*tls)->write(std::span(buf, *n))) break;
    }
    (*tls)->close();
  });
  std::string message = randomBody(200'000);
  std::string echoed;
  std::thread clientTask([&, fd = sv[0]] {
    auto tls =
        net::tlsConnect(std::make_unique<net::TcpConn>(fd), **clientCfg, net::deadlineIn(10s));
    if (!tls) {
      ADD_FAILURE() << tls.error().text;
      return;
    }
    EXPECT_TRUE(net::writeString(**tls, message));
    echoed.resize(message.size());
    EXPECT_TRUE(
        net::readFull(**tls, {reinterpret_cast<std::uint8_t*>(echoed.data()), echoed.size()}));
    (*tls)->close();
  });

  // Reads the client's first flight, one TLS record (the ClientHello), sends it in the same
  // write as the CONNECT request, checks the answer, then carries both directions until both
  // ends have closed. Returns what went wrong, or nothing.
  auto relay = [&]() -> std::string {
    std::uint8_t header[5];
    if (!net::readFull(*relayEnd, header) || header[0] != 0x16) return "no TLS greeting";
    std::string greeting(reinterpret_cast<char*>(header), 5);
    greeting.resize(5 + (header[3] << 8 | header[4]));
    if (!net::readFull(*relayEnd, {reinterpret_cast<std::uint8_t*>(greeting.data()) + 5,
                                   greeting.size() - 5})) {
      return "TLS greeting cut short";
    }
    std::unique_ptr<net::TcpConn> toProxy;
    {
      InNetnsOf in(core_->pid());
      auto c = net::dialTcp(proxy_);
      if (!in.ok() || !c) return "cannot reach the proxy";
      toProxy = std::move(*c);
    }
    std::string target = listener->address();
    if (!net::writeString(*toProxy, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                        "\r\n\r\n" + greeting)) {
      return "cannot send the request";
    }
    std::string answer(kEstablished.size(), '\0');
    if (!net::readFull(*toProxy, {reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()}) ||
        answer != kEstablished) {
      return "answer: " + answer;
    }
    net::pipeBoth(*relayEnd, *toProxy);
    return "";
  };
  std::string failure = relay();
  relayEnd->close();  // a client still waiting gives up
  clientTask.join();
  listener->close();
  originTask.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(echoed == message) << "echo differs";
}

TEST_F(ProxyE2e, PacFileAndInfoText) {
  startCore();
  auto pac = curl(core_->pid(), {"-i", "http://" + proxy_ + "/proxy.pac?v=1712345"});
  ASSERT_EQ(pac.status, 0) << pac.err;
  std::string pacHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
      "Cache-Control: no-store\r\nContent-Length: ";
  EXPECT_TRUE(pac.out.starts_with(pacHead)) << pac.out;
  std::string script = pac.out.substr(pac.out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(script.starts_with("//")) << script;
  EXPECT_NE(script.find("Lumacord"), std::string::npos);
  EXPECT_NE(script.find("function FindProxyForURL(url, host)"), std::string::npos);
  EXPECT_NE(script.find("\"PROXY 127.0.0.1:" + std::to_string(port_) + "; DIRECT\""),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("\n"));

  auto info = curl(core_->pid(), {"http://" + proxy_ + "/"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.out.starts_with("Lumacord 1.0.0")) << info.out;
  EXPECT_TRUE(info.out.ends_with("\n"));
  EXPECT_EQ(info.out.find('\n'), info.out.size() - 1);
}

// Ports held by this test in a namespace of its own, in which the core is then started.
class HeldPorts {
 public:
  HeldPorts(int first, int count) {
    Process::Options o;
    // Says when it runs inside its namespace with loopback up, then keeps the namespace
    // alive until the test ends.
    o.argv = {"/bin/sh", "-c", "echo ready && exec cat"};
    o.env = cleanEnvironment();
    std::string error;
    holder_ = Process::start(o, &error);
    EXPECT_TRUE(holder_) << error;
    if (!holder_ || !ready()) return;
    InNetnsOf in(holder_->pid());
    EXPECT_TRUE(in.ok());
    for (int p = first; in.ok() && p < first + count; ++p) {
      auto l = net::Listener::listen("127.0.0.1:" + std::to_string(p));
      EXPECT_TRUE(l) << l.error().text;
      if (l) held_.push_back(std::move(*l));
    }
  }
  // Whether the ports are held (else the test has failed already).
  bool ok() const { return !held_.empty(); }
  ArgvWrapper wrap() const { return joinNetnsWrap(holder_->pid()); }
  pid_t pid() const { return holder_->pid(); }

 private:
  bool ready() {
    auto end = std::chrono::steady_clock::now() + kDefaultWait;
    while (holder_->lines().empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    auto ns = [](const std::string& pid) {
      return std::filesystem::read_symlink("/proc/" + pid + "/ns/net");
    };
    bool own = !holder_->lines().empty() && ns(std::to_string(holder_->pid())) != ns("self");
    EXPECT_TRUE(own) << "the port holder is not in a namespace of its own";
    return own;
  }

  std::unique_ptr<Process> holder_;
  std::vector<std::unique_ptr<net::Listener>> held_;
};

TEST_F(ProxyE2e, DefaultPortTakenUsesTheNext) {
  HeldPorts held(kDefaultPort, 1);
  ASSERT_TRUE(held.ok());
  startCore({.wrap = held.wrap()});
  EXPECT_EQ(port_, kDefaultPort + 1);
  auto info = curl(held.pid(), {"http://" + proxy_ + "/"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.out.starts_with("Lumacord 1.0.0")) << info.out;
  EXPECT_EQ(core_->stop(), 0);
}

TEST_F(ProxyE2e, AllTwentyPortsTakenIsFatal) {
  HeldPorts held(kDefaultPort, 20);
  ASSERT_TRUE(held.ok());
  auto core = CoreProcess::start({.wrap = held.wrap()});
  ASSERT_TRUE(core);
  EXPECT_EQ(core->waitExit(), 1);
  ASSERT_TRUE(core->waitOutputClosed());
  EXPECT_EQ(core->lines(),
            std::vector<std::string>{
                R"({"ev":"fatal","msg":"Der lokale Lumacord-Dienst konnte nicht starten: )"
                R"(listen tcp 127.0.0.1:18784: bind: Address already in use"})"});
}

}  // namespace
}  // namespace lumacord::testing
