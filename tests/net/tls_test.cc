#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "fakes/test_cert.h"
#include "net_helpers.h"
#include "util/encoding.h"

namespace lumacord::net {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::makeTestCert;
using lumacord::testing::TestCert;
using testing::bytes;
using testing::readString;
using testing::timed;

struct TlsPair {
  std::unique_ptr<Conn> client, server;
};

// Handshakes a loopback TLS pair; the client result is returned as is so tests can check
// the failure.
struct Handshake {
  Result<std::unique_ptr<Conn>> client;
  Result<std::unique_ptr<Conn>> server;
};

Handshake handshake(const TestCert& cert, TlsClientOptions opts) {
  auto l = Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  auto scfg = TlsServerConfig::make(cert.certPem, cert.keyPem);
  EXPECT_TRUE(scfg) << (scfg ? "" : scfg.error().text);
  auto ccfg = TlsClientConfig::make(std::move(opts));
  EXPECT_TRUE(ccfg) << (ccfg ? "" : ccfg.error().text);
  Handshake h;
  std::thread srv([&] {
    auto tcp = (*l)->accept();
    h.server = tlsAccept(std::move(*tcp), **scfg, deadlineIn(5s));
  });
  auto tcp = dialTcp((*l)->address());
  h.client = tlsConnect(std::move(*tcp), **ccfg, deadlineIn(5s));
  srv.join();
  return h;
}

TlsPair pinnedPair(const TestCert& cert) {
  TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = false;
  auto h = handshake(cert, o);
  EXPECT_TRUE(h.client) << (h.client ? "" : h.client.error().text);
  EXPECT_TRUE(h.server) << (h.server ? "" : h.server.error().text);
  return {std::move(*h.client), std::move(*h.server)};
}

std::string sha256Hex(std::span<const std::uint8_t> b) {
  std::uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return hexEncode(d);
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new TestCert(makeTestCert()); }
  static TestCert* cert_;
};
TestCert* TlsTest::cert_ = nullptr;

TEST_F(TlsTest, ExchangeAfterHandshake) {
  auto p = pinnedPair(*cert_);
  ASSERT_TRUE(p.client->write(bytes("ping")));
  EXPECT_EQ(readString(*p.server), "ping");
  ASSERT_TRUE(p.server->write(bytes("pong")));
  EXPECT_EQ(readString(*p.client), "pong");
}

// Reads until end of stream; returns the number of bytes read.
size_t drain(Conn& c) {
  std::vector<std::uint8_t> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return total;
    total += *n;
  }
}

// The tallies of both ends count the socket bytes of every TLS step (handshake, records,
// close_notify): what one end's socket wrote, the other's read, and the records cost more
// than their payload.
TEST_F(TlsTest, TallyCountsSocketBytesOfBothDirections) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto scfg = TlsServerConfig::make(cert_->certPem, cert_->keyPem);
  TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = false;
  auto ccfg = TlsClientConfig::make(std::move(o));
  ASSERT_TRUE(scfg && ccfg);
  auto serverTally = std::make_shared<ByteTally>();
  auto clientTally = std::make_shared<ByteTally>();
  constexpr size_t kUp = 300 * 1024, kDown = 100 * 1024;
  size_t serverGot = 0;
  std::thread srv([&] {
    auto tcp = (*l)->accept();
    ASSERT_TRUE(tcp);
    (*tcp)->setTally(serverTally);
    auto tls = tlsAccept(std::move(*tcp), **scfg, deadlineIn(5s));
    ASSERT_TRUE(tls);
    serverGot = drain(**tls);
    ASSERT_TRUE((*tls)->write(std::vector<std::uint8_t>(kDown, 'd')));
    ASSERT_TRUE((*tls)->closeWrite());
  });
  DialOptions dopts;
  dopts.tally = clientTally;
  auto tcp = dialTcp((*l)->address(), dopts);
  ASSERT_TRUE(tcp);
  auto client = tlsConnect(std::move(*tcp), **ccfg, deadlineIn(5s));
  ASSERT_TRUE(client);
  // The handshake alone has gone through the socket both ways.
  EXPECT_GT(clientTally->rx.load(), 0u);
  EXPECT_GT(clientTally->tx.load(), 0u);
  ASSERT_TRUE((*client)->write(std::vector<std::uint8_t>(kUp, 'u')));
  ASSERT_TRUE((*client)->closeWrite());
  EXPECT_EQ(drain(**client), kDown);
  srv.join();
  EXPECT_EQ(serverGot, kUp);
  (*client)->close();  // the counts are whole once both ends have closed
  // What one end sent the other received, but for the segments of the closing handshake
  // that one end saw after its last look.
  constexpr double kClosingSegments = 4 * 86;
  EXPECT_NEAR(double(clientTally->tx.load()), double(serverTally->rx.load()), kClosingSegments);
  EXPECT_NEAR(double(clientTally->rx.load()), double(serverTally->tx.load()), kClosingSegments);
  EXPECT_GT(clientTally->tx.load(), kUp);
  EXPECT_LT(clientTally->tx.load(), kUp + kUp / 20);
  EXPECT_GT(clientTally->rx.load(), kDown);
  // take() hands out both directions once.
  std::uint64_t both = clientTally->rx.load() + clientTally->tx.load();
  EXPECT_EQ(clientTally->take(), both);
  EXPECT_EQ(clientTally->take(), 0u);
}

TEST_F(TlsTest, LeafCheckSeesTheServersCertificate) {
  std::string seen;
  TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = false;
  o.checkLeaf = [&](std::span<const std::uint8_t> der) -> Status {
    seen = sha256Hex(der);
    return {};
  };
  auto h = handshake(*cert_, o);
  ASSERT_TRUE(h.client) << h.client.error().text;
  EXPECT_EQ(seen, sha256Hex(cert_->der));
}

TEST_F(TlsTest, LeafCheckRejectsWithItsOwnText) {
  TestCert other = makeTestCert();
  TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = false;
  std::string want = sha256Hex(other.der);
  o.checkLeaf = [&](std::span<const std::uint8_t> der) -> Status {
    if (sha256Hex(der) != want) return fail("falsches Server-Zertifikat");
    return {};
  };
  auto h = handshake(*cert_, o);
  ASSERT_FALSE(h.client);
  EXPECT_EQ(h.client.error().text, "falsches Server-Zertifikat");
  EXPECT_FALSE(h.server);  // the server saw the handshake fail, not a working connection
}

TEST_F(TlsTest, ChainVerification) {
  TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = true;
  auto untrusted = handshake(*cert_, o);
  ASSERT_FALSE(untrusted.client);
  EXPECT_NE(untrusted.client.error().text.find("certificate verify failed"), std::string::npos)
      << untrusted.client.error().text;

  // Trusting the self-signed certificate as a CA makes it pass, for the right name only.
  std::string caFile = ::testing::TempDir() + "/tls_test_ca.pem";
  std::ofstream(caFile) << cert_->certPem;
  o.caFile = caFile;
  auto trusted = handshake(*cert_, o);
  EXPECT_TRUE(trusted.client) << trusted.client.error().text;
  o.serverName = "other.example";
  auto wrongName = handshake(*cert_, o);
  EXPECT_FALSE(wrongName.client);
  std::remove(caFile.c_str());
}

TEST_F(TlsTest, ReadDeadlineAndCloseWakeUp) {
  auto p = pinnedPair(*cert_);
  std::uint8_t buf[16];
  p.client->setReadDeadline(deadlineIn(100ms));
  Result<size_t> r;
  auto took = timed([&] { r = p.client->read(buf); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().text;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);  // a deadline that is ignored blocks for good

  p.client->setReadDeadline(kNoDeadline);
  std::thread reader([&] { r = p.client->read(buf); });
  std::this_thread::sleep_for(50ms);
  took = timed([&] {
    p.client->close();
    reader.join();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kClosed)) << r.error().text;
  EXPECT_LT(took, 1s);
}

TEST_F(TlsTest, HalfCloseDeliversEndOfStreamWhileOtherDirectionWorks) {
  auto p = pinnedPair(*cert_);
  ASSERT_TRUE(p.client->write(bytes("done")));
  ASSERT_TRUE(p.client->closeWrite());
  EXPECT_EQ(readString(*p.server), "done");
  std::uint8_t b;
  EXPECT_EQ(p.server->read({&b, 1}).value_or(99), 0u);
  ASSERT_TRUE(p.server->write(bytes("still here")));
  EXPECT_EQ(readString(*p.client), "still here");
}

TEST_F(TlsTest, PeerVanishingIsEndOfStream) {
  auto p = pinnedPair(*cert_);
  p.server->close();
  std::uint8_t b;
  auto r = p.client->read({&b, 1});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 0u);
}

// A cheap deterministic byte stream (xorshift64*).
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : x_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      x_ ^= x_ >> 12;
      x_ ^= x_ << 25;
      x_ ^= x_ >> 27;
      std::uint64_t v = x_ * 2685821657736338717ULL;
      std::memcpy(out.data() + i, &v, 8);
    }
  }

 private:
  std::uint64_t x_;
};

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void add(std::span<const std::uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    std::uint8_t d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return hexEncode(d);
  }

 private:
  EVP_MD_CTX* ctx_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kBulkBytes = 64ull << 20;  // sanitizers slow crypto down tenfold
#else
constexpr std::uint64_t kBulkBytes = 1ull << 30;
#endif

// Sends `total` bytes of Stream(seed) and returns their hash.
std::string sendStream(Conn& c, std::uint64_t seed, std::uint64_t total) {
  Stream s(seed);
  Hasher h;
  std::vector<std::uint8_t> buf(48 * 1024 + 8);  // odd size: records do not line up
  for (std::uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
    s.fill(buf);
    h.add(std::span(buf).first(n));
    if (!c.write(std::span(buf).first(n))) return "write failed";
    sent += n;
  }
  return h.hex();
}

std::string receiveStream(Conn& c, std::uint64_t total) {
  Hasher h;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t got = 0;
  while (got < total) {
    auto n = c.read(buf);
    if (!n || *n == 0) return "short read at " + std::to_string(got);
    h.add(std::span(buf).first(*n));
    got += *n;
  }
  return h.hex();
}

TEST_F(TlsTest, BulkBothDirectionsWithReaderAndWriterThreadsAtEachEnd) {
  auto p = pinnedPair(*cert_);
  const std::uint64_t half = kBulkBytes / 2;
  std::string sentA, sentB, gotA, gotB;
  std::thread wa([&] { sentA = sendStream(*p.client, 1, half); });
  std::thread wb([&] { sentB = sendStream(*p.server, 2, half); });
  std::thread ra([&] { gotB = receiveStream(*p.client, half); });
  std::thread rb([&] { gotA = receiveStream(*p.server, half); });
  wa.join();
  wb.join();
  ra.join();
  rb.join();
  EXPECT_EQ(gotA, sentA);
  EXPECT_EQ(gotB, sentB);
}

TEST(TlsConfig, RejectsBadPem) {
  auto cert = makeTestCert();
  auto other = makeTestCert();
  EXPECT_FALSE(TlsServerConfig::make("not pem", cert.keyPem));
  EXPECT_FALSE(TlsServerConfig::make(cert.certPem, "not pem"));
  EXPECT_FALSE(TlsServerConfig::make(cert.certPem, other.keyPem));
  EXPECT_TRUE(TlsServerConfig::make(cert.certPem, cert.keyPem));
}

}  // namespace
}  // namespace lumacord::net
