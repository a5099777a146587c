#include "net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "net/copy.h"
#include "net_helpers.h"

namespace lumacord::net {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::readString;
using testing::tcpPair;
using testing::timed;

TEST(Tcp, DialListenAndExchange) {
  auto p = tcpPair();
  ASSERT_TRUE(p.client->write(bytes("hello")));
  EXPECT_EQ(readString(*p.server), "hello");
  ASSERT_TRUE(p.server->write(bytes("world")));
  EXPECT_EQ(readString(*p.client), "world");
  EXPECT_EQ(p.client->remoteAddr(), p.server->localAddr());
  EXPECT_EQ(p.client->localAddr(), p.server->remoteAddr());
}

TEST(Tcp, ReadDeadlineTimesOutWithinMargin) {
  auto p = tcpPair();
  std::uint8_t buf[16];
  p.client->setReadDeadline(deadlineIn(100ms));
  Result<size_t> r;
  auto took = timed([&] { r = p.client->read(buf); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().text;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);  // a deadline that is ignored blocks for good
  // Clearing the deadline restores blocking reads.
  p.client->setReadDeadline(kNoDeadline);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.server->write(bytes("late"));
  });
  EXPECT_EQ(readString(*p.client), "late");
  t.join();
}

TEST(Tcp, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
  auto p = tcpPair();
  ASSERT_TRUE(p.server->write(bytes("x")));
  std::this_thread::sleep_for(10ms);
  p.client->setReadDeadline(std::chrono::steady_clock::now() - 1s);
  std::uint8_t b;
  auto r = p.client->read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
}

TEST(Tcp, WriteDeadlineWhenPeerDoesNotRead) {
  auto p = tcpPair();
  p.client->setWriteDeadline(deadlineIn(200ms));
  std::vector<std::uint8_t> chunk(1 << 20);
  Status st;
  auto took = timed([&] {
    for (int i = 0; i < 256 && st; ++i) st = p.client->write(chunk);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kTimeout)) << st.error().text;
  EXPECT_LT(took, 2s);
}

TEST(Tcp, CloseFromAnotherThreadWakesBlockedReaderAndWriter) {
  auto p = tcpPair();
  std::atomic<bool> readerDone = false;
  Result<size_t> r;
  std::thread reader([&] {
    std::uint8_t buf[16];
    r = p.client->read(buf);
    readerDone = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(readerDone);
  auto took = timed([&] {
    p.client->close();
    reader.join();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kClosed)) << r.error().text;
  EXPECT_LT(took, 1s);
  // Later calls fail the same way; a second close is harmless.
  p.client->close();
  EXPECT_FALSE(p.client->write(bytes("x")));

  // A writer stuck on a full socket buffer wakes as well.
  auto q = tcpPair();
  Status ws;
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(1 << 20);
    while ((ws = q.client->write(chunk))) {
    }
  });
  std::this_thread::sleep_for(100ms);
  q.client->close();
  writer.join();
  EXPECT_TRUE(ws.error().is(ErrorKind::kClosed)) << ws.error().text;
}

TEST(Tcp, HalfCloseDeliversEndOfStreamWhileOtherDirectionWorks) {
  auto p = tcpPair();
  ASSERT_TRUE(p.client->write(bytes("last words")));
  ASSERT_TRUE(p.client->closeWrite());
  EXPECT_EQ(readString(*p.server), "last words");
  std::uint8_t b;
  EXPECT_EQ(p.server->read({&b, 1}).value_or(99), 0u);  // end of stream
  ASSERT_TRUE(p.server->write(bytes("reply")));
  EXPECT_EQ(readString(*p.client), "reply");
}

TEST(Tcp, SocketHookRunsBeforeConnectAndItsErrorAbortsTheDial) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string seenNetwork;
  int seenFd = -1;
  DialOptions opts;
  opts.control = [&](std::string_view network, int fd) -> Status {
    seenNetwork = network;
    seenFd = fd;
    return {};
  };
  auto c = dialTcp((*l)->address(), opts);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(seenNetwork, "tcp4");
  EXPECT_GE(seenFd, 0);

  opts.control = [](std::string_view, int) -> Status { return fail("Bindung verweigert"); };
  auto bad = dialTcp((*l)->address(), opts);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("Bindung verweigert"), std::string::npos) << bad.error().text;
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on.
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->address();
  l->reset();
  auto refused = dialTcp(addr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;

  EXPECT_FALSE(dialTcp("127.0.0.1"));  // no port
  DialOptions v6;
  v6.network = Network::kTcp6;
  EXPECT_FALSE(dialTcp("127.0.0.1:1", v6));  // an IPv4 literal cannot be dialled over tcp6
}

// A name with a NUL byte (a SOCKS5 client may send one) is refused, not cut short at the NUL
// and dialled as another host.
TEST(Tcp, HostNameWithNulIsRefused) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string name("localhost\0.example", 19);
  auto c = dialTcp(name + ":" + std::to_string((*l)->port()));
  EXPECT_FALSE(c);
}

// A name lookup holds a slot of the shared count until getaddrinfo has returned, also when
// it runs in a task of its own; a dial that finds the count full fails at once. Literal
// addresses take none.
TEST(Tcp, NameLookupsAreCountedUntilTheyReturn) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string port = std::to_string((*l)->port());
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "the dial waits for its lookup" : "the lookup runs in a task");
    auto lookups = std::make_shared<SlotBudget>(1);
    DialOptions opts;
    opts.timeout = 5s;
    opts.waitForLookup = wait;
    opts.lookups = lookups;
    ASSERT_TRUE(lookups->take());
    auto full = dialTcp("localhost:" + port, opts);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().text.find("1 lookups under way"), std::string::npos)
        << full.error().text;
    EXPECT_TRUE(dialTcp("127.0.0.1:" + port, opts)) << "a literal needs no lookup";
    lookups->give();
    auto c = dialTcp("localhost:" + port, opts);
    EXPECT_TRUE(c) << c.error().text;
    // The task gives its slot back right after getaddrinfo, before the dial may see it.
    for (int i = 0; i < 1000 && lookups->used() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(lookups->used(), 0);
  }
}

TEST(Tcp, ConnectTimeout) {
  // A listener with a full accept queue drops further handshakes, so connect hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  DialOptions opts;
  opts.timeout = 200ms;
  std::vector<std::unique_ptr<TcpConn>> filled;
  Result<std::unique_ptr<TcpConn>> c;
  auto took = timed([&] {
    for (int i = 0; i < 8; ++i) {
      c = dialTcp(addr, opts);
      if (!c) break;
      filled.push_back(std::move(*c));
    }
  });
  ::close(fd);
  ASSERT_FALSE(c) << "the accept queue never filled";
  EXPECT_TRUE(c.error().is(ErrorKind::kTimeout)) << c.error().text;
  EXPECT_LT(took, 3s);
}

// A tally counts what the link carried for the connection: payload and every segment's
// headers (IP, TCP with its options, Ethernet), as the interface counts them. One-byte
// exchanges put each byte in a segment of its own: 67 bytes or more each on IPv4.
TEST(Tcp, TallyCountsEverySegmentWithItsHeaders) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto clientTally = std::make_shared<ByteTally>();
  auto serverTally = std::make_shared<ByteTally>();
  auto client = dialTcp((*l)->address(), {.tally = clientTally});
  ASSERT_TRUE(client);
  auto server = (*l)->accept();
  ASSERT_TRUE(server);
  (*server)->setTally(serverTally);
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE((*client)->write(bytes("p")));
    ASSERT_EQ(readString(**server, 1), "p");
    ASSERT_TRUE((*server)->write(bytes("q")));
    ASSERT_EQ(readString(**client, 1), "q");
  }
  constexpr std::size_t kBulk = 1 << 20;
  ASSERT_TRUE((*client)->write(std::vector<std::uint8_t>(kBulk, 'b')));
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  while (got < kBulk) {
    auto n = (*server)->read(buf);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  (*client)->close();
  (*server)->close();
  constexpr std::uint64_t kSegment = 20 + 20 + 12 + 14;
  EXPECT_GE(clientTally->tx.load(), kRounds * (1 + kSegment) + kBulk);
  EXPECT_GE(clientTally->rx.load(), kRounds * (1 + kSegment));
  // Bulk data rides in large segments here: its headers add little.
  EXPECT_LT(clientTally->tx.load(), kBulk + kBulk / 20);
  // What one end sent the other received, but for the closing segments one end saw after
  // its last look.
  EXPECT_NEAR(double(clientTally->tx.load()), double(serverTally->rx.load()), 4 * kSegment);
  EXPECT_NEAR(double(clientTally->rx.load()), double(serverTally->tx.load()), 4 * kSegment);
}

TEST(Listener, CloseWakesBlockedAccept) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_GT((*l)->port(), 0);
  Result<std::unique_ptr<TcpConn>> r;
  std::thread t([&] { r = (*l)->accept(); });
  std::this_thread::sleep_for(50ms);
  (*l)->close();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kClosed));
}

TEST(Listener, PortInUseFails) {
  auto a = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = Listener::listen("127.0.0.1:" + std::to_string((*a)->port()));
  EXPECT_FALSE(b);
}

// ":port" takes both families on one socket; IPv4 peers read as plain IPv4 on both ends.
// An explicit address listens on that address only.
TEST(Listener, EveryAddressTakesBothFamilies) {
  struct Case {
    std::string listen;
    std::string shownPrefix;               // of address()
    std::vector<std::string> reachable;    // hosts that connect
    std::vector<std::string> unreachable;  // hosts that do not
  };
  std::vector<Case> cases = {
      {":0", "[::]:", {"127.0.0.1", "::1"}, {}},
      {"[::1]:0", "[::1]:", {"::1"}, {"127.0.0.1"}},
      {"127.0.0.1:0", "127.0.0.1:", {"127.0.0.1"}, {"::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto l = Listener::listen(c.listen);
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_TRUE((*l)->address().starts_with(c.shownPrefix)) << (*l)->address();
    for (const auto& host : c.reachable) {
      SCOPED_TRACE(host);
      auto client = dialTcp(joinHostPort(host, (*l)->port()), {.timeout = 5s});
      ASSERT_TRUE(client) << client.error().text;
      auto server = (*l)->accept();
      ASSERT_TRUE(server) << server.error().text;
      EXPECT_EQ((*server)->remoteAddr(), (*client)->localAddr());
      EXPECT_EQ((*server)->localAddr(), joinHostPort(host, (*l)->port()));
    }
    for (const auto& host : c.unreachable) {
      SCOPED_TRACE(host);
      EXPECT_FALSE(dialTcp(joinHostPort(host, (*l)->port()), {.timeout = 5s}));
    }
  }
  EXPECT_FALSE(Listener::listen(":"));
  EXPECT_FALSE(Listener::listen("::1:0"));  // a bare IPv6 address needs brackets
}

TEST(PipeBoth, CarriesBothDirectionsAndHalfCloses) {
  // client <-> [pipeBoth] <-> upstream; each outer end is one side of a TCP pair.
  auto front = tcpPair();  // front.client: the application; front.server: handed to pipeBoth
  auto back = tcpPair();   // back.client: handed to pipeBoth; back.server: the origin
  std::thread piper([&] { pipeBoth(*front.server, *back.client); });

  ASSERT_TRUE(front.client->write(bytes("GET /")));
  ASSERT_TRUE(front.client->closeWrite());
  EXPECT_EQ(readString(*back.server), "GET /");
  std::uint8_t b;
  EXPECT_EQ(back.server->read({&b, 1}).value_or(99), 0u);  // the half-close arrived
  ASSERT_TRUE(back.server->write(bytes("200 OK")));
  EXPECT_EQ(readString(*front.client), "200 OK");
  back.server->close();
  piper.join();
  EXPECT_EQ(front.client->read({&b, 1}).value_or(99), 0u);
}

}  // namespace
}  // namespace lumacord::net
