// lumacord-server as a client meets it: set up with -init, reached with its join code. The
// test's client side steps into the relay's network namespace to reach it; local origin
// servers live there too.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/uplink/server_identity.h"
#include "e2e/hostile_client.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "mux/frame.h"
#include "mux/hello.h"
#include "mux/session.h"
#include "net/copy.h"
#include "net/mem_pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "util/join_code.h"
#include "util/random.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;

core::ServerCfg serverOf(const JoinCode& code) {
  core::ServerCfg s;
  s.host = code.host;
  s.port = code.port;
  s.key = code.key;
  s.pin = code.pin;
  return s;
}

// A TLS connection to the relay with the join code's pin; no hello yet.
Result<std::unique_ptr<net::Conn>> connect(const core::ServerCfg& s) {
  auto tls = core::tlsFor(s);
  if (!tls) return fail(tls.error());
  auto tcp = net::dialTcp(core::serverAddress(s), {.timeout = 5s});
  if (!tcp) return fail(tcp.error());
  return net::tlsConnect(std::move(*tcp), **tls, net::deadlineIn(5s));
}

// The client side of one session: tunnels opened with the real hello.
class Client {
 public:
  explicit Client(core::ServerCfg server)
      : server_(std::move(server)), session_(mux::Session::NewSession(true, freshId())) {}
  ~Client() { session_->Close(); }

  static mux::SessionId freshId() {
    mux::SessionId id;
    (void)randomFill(id);
    return id;
  }
  mux::Session& session() { return *session_; }

  // The hello's answer (true: fresh) and the tunnel, or the error.
  Result<std::pair<bool, std::shared_ptr<mux::Tunnel>>> addTunnel(const std::string& name) {
    auto conn = connect(server_);
    if (!conn) return fail(conn.error());
    auto key = core::serverKey(server_);
    auto fresh = mux::ClientHello(**conn, name, *key, session_->ID);
    if (!fresh) return fail(fresh.error());
    return std::pair{*fresh, session_->AddTunnel(std::move(*conn), name)};
  }

 private:
  core::ServerCfg server_;
  std::shared_ptr<mux::Session> session_;
};

// A local origin in the relay's namespace: echoes every connection.
class EchoOrigin {
 public:
  EchoOrigin() {
    listener_ = std::move(*net::Listener::listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::thread([c = std::shared_ptr<net::TcpConn>(std::move(*c))] {
          (void)net::copyStream(*c, *c);
          (void)c->closeWrite();
        }).detach();
      }
    });
  }
  ~EchoOrigin() {
    listener_->close();
    thread_.join();
  }
  std::string address() const { return listener_->address(); }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(std::span<const std::uint8_t> d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  Bytes digest() {
    Bytes out(32);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Sends `bytes` of random data through a stream to target and checks what comes back (the
// echo) by digest. Returns whether it came back whole.
bool echoThrough(mux::Session& s, const std::string& target, size_t bytes,
                 const std::function<void(size_t)>& progress = {}) {
  auto [local, app] = net::memPipe();
  if (!s.OpenStream(target, std::move(local))) return false;
  Bytes sentDigest;
  std::thread writer([&, a = app.get()] {
    Sha256 h;
    for (size_t sent = 0; sent < bytes;) {
      Bytes chunk = randomBytes(std::min<size_t>(32768, bytes - sent));
      h.update(chunk);
      if (!a->write(chunk)) break;
      sent += chunk.size();
      if (progress) progress(sent);
    }
    sentDigest = h.digest();
    (void)a->closeWrite();
  });
  Sha256 back;
  size_t got = 0;
  std::uint8_t buf[16384];
  app->setReadDeadline(net::deadlineIn(60s));
  for (;;) {
    auto r = app->read(buf);
    if (!r || *r == 0) break;
    back.update({buf, *r});
    got += *r;
  }
  writer.join();
  return got == bytes && back.digest() == sentDigest;
}

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    // -v: the tests read the streams' destinations from the log.
    relay_ = RelayProcess::start({.serveArgs = {"-allow-dest", "127.0.0.0/8", "-v"}});
    ASSERT_TRUE(relay_);
    ns_ = std::make_unique<InNetnsOf>(relay_->pid());
    ASSERT_TRUE(ns_->ok());
  }
  void TearDown() override { ns_.reset(); }
  core::ServerCfg server() const { return serverOf(relay_->code()); }

  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<InNetnsOf> ns_;
};

TEST_F(RelayE2E, InitWritesOwnerOnlyConfigAndAMatchingJoinCode) {
  struct stat st {};
  ASSERT_EQ(::stat(relay_->configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(relay_->joinCodeText().starts_with("LC1-"));
  EXPECT_EQ(relay_->code().host, "127.0.0.1");
  EXPECT_EQ(relay_->code().port, 443);
  // The relay's log never shows the client key.
  EXPECT_EQ(relay_->errorOutput().find(relay_->code().key), std::string::npos);
}

TEST_F(RelayE2E, HelloAnswersAndPin) {
  Client a(server());
  auto first = a.addTunnel("en0#0");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->first);  // 1: a new session
  auto second = a.addTunnel("en0#1");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->first);  // 0: joined
  EXPECT_TRUE(
      relay_->waitLog("tunnel " + hexEncode(std::span(a.session().ID).first(4)) + "/en0#1 opened"));

  auto wrongKey = server();
  wrongKey.key = std::string(64, '0');
  Client b(wrongKey);
  auto refused = b.addTunnel("en0#0");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kServerKey)) << refused.error().text;

  auto wrongPin = server();
  wrongPin.pin = std::string(64, 'f');
  auto c = connect(wrongPin);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "falsches Server-Zertifikat");

  EXPECT_TRUE(core::probeServer(server(), 5s));
}

TEST_F(RelayE2E, StreamsByteExactOverFourTunnelsWhileOneIsKilled) {
  EchoOrigin origin;
  Client client(server());
  std::vector<std::shared_ptr<mux::Tunnel>> tunnels;
  for (int i = 0; i < 4; ++i) {
    auto t = client.addTunnel("link#" + std::to_string(i));
    ASSERT_TRUE(t) << t.error().text;
    tunnels.push_back(t->second);
  }
  std::atomic<bool> killed = false;
  std::vector<std::thread> streams;
  std::atomic<int> whole = 0;
  for (int i = 0; i < 6; ++i) {
    streams.emplace_back([&, i] {
      bool ok =
          echoThrough(client.session(), origin.address(), (i + 1) * (1 << 20), [&](size_t sent) {
            if (i == 5 && sent > (2 << 20) && !killed.exchange(true)) {
              tunnels[1]->Kill(Error("test kills a tunnel"));
            }
          });
      whole += ok;
    });
  }
  for (auto& t : streams) t.join();
  EXPECT_TRUE(killed);
  EXPECT_EQ(whole, 6);
  EXPECT_TRUE(relay_->waitLog("/link#1 closed"));
  EXPECT_TRUE(relay_->waitLog("to " + origin.address()));  // the streams show in the log
}

TEST_F(RelayE2E, SpeedTestTargets) {
  Client client(server());
  ASSERT_TRUE(client.addTunnel("en0#0"));

  auto [downLocal, down] = net::memPipe();
  ASSERT_TRUE(client.session().OpenStream("lumacord:down", std::move(downLocal)));
  size_t got = 0;
  std::uint8_t buf[65536];
  down->setReadDeadline(net::deadlineIn(20s));
  while (got < (16u << 20)) {
    auto r = down->read(buf);
    ASSERT_TRUE(r && *r > 0) << "the download ended early at " << got;
    got += *r;
  }
  down->close();

  auto [upLocal, up] = net::memPipe();
  ASSERT_TRUE(client.session().OpenStream("lumacord:up", std::move(upLocal)));
  Bytes chunk(65536, 0x55);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(up->write(chunk));
  ASSERT_TRUE(up->closeWrite());
  up->setReadDeadline(net::deadlineIn(20s));
  auto end = up->read(buf);  // the relay took everything and ended its side
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(*end, 0u);

  auto [badLocal, bad] = net::memPipe();
  ASSERT_TRUE(client.session().OpenStream("lumacord:other", std::move(badLocal)));
  bad->setReadDeadline(net::deadlineIn(10s));
  auto r = bad->read(buf);  // reset by the relay: the local end closes
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_TRUE(relay_->waitLog("to lumacord:other failed: unknown special target"));
}

TEST_F(RelayE2E, GarbageAndSilenceLeaveTheRelayServing) {
  std::vector<std::thread> vandals;
  for (int i = 0; i < 60; ++i) {
    vandals.emplace_back([&, i] {
      // From four addresses other than the client's: the relay takes a burst of 32 new
      // connections per address, and the client below must not share the vandals' budget.
      auto tcp =
          net::dialTcp(relay_->address(),
                       {.timeout = 5s, .control = bindTo("127.0.0." + std::to_string(3 + i % 4))});
      if (!tcp) return;
      if (i % 3 == 0) (void)(*tcp)->write(randomBytes(4096));  // not TLS at all
      if (i % 3 == 1) {                                        // TLS, then a bad hello
        auto tls = core::tlsFor(server());
        auto conn = net::tlsConnect(std::move(*tcp), **tls, net::deadlineIn(5s));
        if (conn) (void)(*conn)->write(randomBytes(300));
        return;
      }
      (*tcp)->close();  // silent
    });
  }
  for (auto& t : vandals) t.join();

  // A tunnel whose peer sends a frame of an unknown type ends alone.
  Client client(server());
  auto good = client.addTunnel("good#0");
  ASSERT_TRUE(good);
  auto conn = connect(server());
  ASSERT_TRUE(conn);
  auto key = core::serverKey(server());
  ASSERT_TRUE(mux::ClientHello(**conn, "bad#0", *key, client.session().ID));
  std::uint8_t badFrame[16] = {9};
  ASSERT_TRUE((*conn)->write(badFrame));
  EXPECT_TRUE(relay_->waitLog("/bad#0 closed"));

  EchoOrigin origin;
  EXPECT_TRUE(echoThrough(client.session(), origin.address(), 1 << 20));
  EXPECT_FALSE(relay_->waitExit(0ms).has_value());  // still running
}

// The self-hoster's command line on the relay's host, beside the running relay: -invite prints
// a code the relay accepts within its poll, -clients lists, -revoke ends the device's session
// and turns its key away.
TEST_F(RelayE2E, CommandLineInvitesListsAndRevokesWhileTheRelayRuns) {
  auto invited = relay_->cli({"-invite", "Anna", "-host", "127.0.0.1"});
  ASSERT_EQ(invited.status, 0) << invited.err;
  ASSERT_EQ(invited.lines.size(), 1u) << invited.err;
  auto code = decodeJoinCode(invited.lines[0]);
  ASSERT_TRUE(code) << invited.lines[0];
  EXPECT_EQ(code->host, "127.0.0.1");
  EXPECT_EQ(code->port, relay_->code().port);  // from "listen"
  EXPECT_EQ(code->pin, relay_->code().pin);    // of the configuration's certificate
  EXPECT_NE(code->key, relay_->code().key);
  std::string state = std::filesystem::path(relay_->configPath()).parent_path() / "clients.json";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The running relay takes the new key at its next look at the file (every second): until
  // then the hello is answered 2.
  Client anna(serverOf(*code));
  Result<std::pair<bool, std::shared_ptr<mux::Tunnel>>> tunnel = fail("not tried");
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    tunnel = anna.addTunnel("a#0");
    if (tunnel || !tunnel.error().is(ErrorKind::kServerKey)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  EchoOrigin origin;
  EXPECT_TRUE(echoThrough(anna.session(), origin.address(), 1 << 16));

  auto listed = relay_->cli({"-clients"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(listed.lines.size(), 1u);
  EXPECT_TRUE(listed.lines[0].starts_with("Anna\t20")) << listed.lines[0];
  EXPECT_EQ(std::count(listed.lines[0].begin(), listed.lines[0].end(), '\t'), 2);

  auto again = relay_->cli({"-invite", "Anna", "-host", "127.0.0.1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a client of that name exists already"), std::string::npos);

  auto revoked = relay_->cli({"-revoke", "Anna"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // The relay ends the session at its next look at the file; waited for on the log, with room
  // for a loaded machine.
  EXPECT_TRUE(relay_->waitLog("of client Anna closed: its key was revoked", 20s))
      << relay_->errorOutput();
  for (int i = 0; i < 2000 && anna.session().TunnelCount() > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(anna.session().TunnelCount(), 0);
  auto refused = anna.addTunnel("a#1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kServerKey)) << refused.error().text;

  EXPECT_EQ(relay_->cli({"-revoke", "Anna"}).status, 1);
  EXPECT_TRUE(relay_->cli({"-clients"}).lines.empty());
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"-invite", "Ben"},                                   // no -host
           {"-invite", "Ben", "-host", "h", "-revoke", "Anna"},  // two at once
           {"-clients", "-v"},                                   // not with serving options
           {"-revoke", "Anna", "-allow-dest", "127.0.0.0/8"}}) {
    SCOPED_TRACE(wrong[0] + " " + wrong[1]);
    EXPECT_EQ(relay_->cli(wrong).status, 2);
  }
  // Neither the command line nor the relay shows a key.
  EXPECT_EQ(invited.err.find(code->key), std::string::npos);
  EXPECT_EQ(relay_->errorOutput().find(code->key), std::string::npos);
}

}  // namespace
}  // namespace lumacord::testing
