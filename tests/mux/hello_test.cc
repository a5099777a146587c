/*
 * Checks the opening handshake of a tunnel from both ends. The byte layout and the meaning of each
 * answer byte are tested as plain functions first. Then each side runs alone over an in-memory
 * pipe, against a scripted peer or a prepared message, and finally the two run against each other.
 * Where a recorder wraps the connection, the test also demands that no deadline remains
 * afterwards, since the same connection goes on to carry other traffic.
 */
#include "mux/hello.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/mem_pipe.h"
#include "test_conns.h"

namespace lumacord::mux {
namespace {

using namespace std::chrono_literals;
using testing::DeadlineRecorder;

ServerKey keyOf(std::uint8_t fill) {
  ServerKey k;
  k.fill(fill);
  return k;
}
SessionId idOf(std::uint8_t fill) {
  SessionId id;
  id.fill(fill);
  return id;
}

// Fixed part: magic in bytes 0-3, version in 4, key in 5-36, session id in 37-52, name length in
// 53, name from 54. Checking the first and last byte of key and id catches a field that shifts or
// shrinks. A 250-byte name is cut to 200, giving 54 + 200 = 254.
TEST(Hello, LayoutAndNameCut) {
  struct Case {
    std::size_t nameLen;
    std::size_t lengthByte;
    std::size_t total;
  };
  for (Case c : {Case{0, 0, 54}, Case{5, 5, 59}, Case{200, 200, 254}, Case{250, 200, 254}}) {
    SCOPED_TRACE(c.nameLen);
    std::string name(c.nameLen, 'n');
    Bytes h = buildClientHello(name, keyOf(0xAA), idOf(0x55));
    ASSERT_EQ(h.size(), c.total);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "LCST");
    EXPECT_EQ(h[4], 1);
    EXPECT_EQ(h[5], 0xAA);
    EXPECT_EQ(h[36], 0xAA);
    EXPECT_EQ(h[37], 0x55);
    EXPECT_EQ(h[52], 0x55);
    EXPECT_EQ(h[53], c.lengthByte);
  }
  // A byte cut: a multi-byte character may be split.
  std::string umlauts;
  // Each ä takes two bytes in UTF-8, so the limit of 200 counts bytes, not characters.
  for (int i = 0; i < 150; ++i) umlauts += "ä";  // 300 bytes
  Bytes h = buildClientHello(umlauts, keyOf(1), idOf(2));
  EXPECT_EQ(h.size(), 254u);
  EXPECT_EQ(std::string(h.begin() + 54, h.end()), umlauts.substr(0, 200));
}

TEST(Hello, AnswerMapping) {
  struct Case {
    std::uint8_t answer;
    bool ok;
    bool fresh;
    ErrorKind kind;
    std::string text;
  };
  // 3 is the first value without a meaning and 255 the largest a byte holds; both must end as
  // errors, not as a joined session.
  for (Case c : {Case{0, true, false, {}, {}}, Case{1, true, true, {}, {}},
                 Case{2, false, false, ErrorKind::kServerKey, "Server-Schlüssel stimmt nicht"},
                 Case{3, false, false, ErrorKind::kOther, "unbekannte Antwort vom Server"},
                 Case{255, false, false, ErrorKind::kOther, "unbekannte Antwort vom Server"}}) {
    SCOPED_TRACE(int(c.answer));
    auto r = helloAnswerResult(c.answer);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.fresh);
    } else {
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

// ClientHello against a scripted server end: what the server does after reading the hello.
TEST(Hello, ClientHelloClearsTheDeadlineOnEveryPath) {
  enum class Server { kAnswer0, kAnswer1, kAnswer2, kAnswer9, kHangUp, kSilent, kClosedFirst };
  struct Case {
    std::string name;
    Server server;
    bool ok;
    ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"joined", Server::kAnswer0, true, {}},
      {"fresh", Server::kAnswer1, true, {}},
      {"key rejected", Server::kAnswer2, false, ErrorKind::kServerKey},
      {"unknown answer", Server::kAnswer9, false, ErrorKind::kOther},
      {"hang-up before answer", Server::kHangUp, false, ErrorKind::kEof},
      {"no answer in time", Server::kSilent, false, ErrorKind::kTimeout},
      {"write fails", Server::kClosedFirst, false, ErrorKind::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = net::memPipe();
    DeadlineRecorder rec(*client);
    // Closing before the call makes the hello's own write fail; the peer thread then has nothing
    // to do.
    if (c.server == Server::kClosedFirst) client->close();
    std::thread peer([&, srv = server.get()] {
      if (c.server == Server::kClosedFirst) return;
      // 54 fixed bytes plus the four of "en0#". A different name below needs a different size
      // here, or the read waits for bytes that never come.
      std::uint8_t hello[54 + 4];
      if (!net::readFull(*srv, hello)) return;
      std::uint8_t answer = 0;
      switch (c.server) {
        case Server::kAnswer1:
          answer = 1;
          break;
        case Server::kAnswer2:
          answer = 2;
          break;
        case Server::kAnswer9:
          answer = 9;
          break;
        case Server::kHangUp:
          srv->close();
          return;
        // Returns without closing: the pipe stays open in the loop body, so the client meets its
        // deadline and not an end of stream.
        case Server::kSilent:
          return;
        // Reached for kAnswer0, which keeps the initial 0.
        default:
          break;
      }
      (void)srv->write({&answer, 1});
    });
    // A silent server is waited for briefly; one that answers gets room to be scheduled on a
    // loaded machine, so that only a silent one can run into the deadline.
    auto r =
        ClientHello(rec, "en0#", keyOf(3), idOf(4), c.server == Server::kSilent ? 100ms : 10'000ms);
    // Must come before the first ASSERT, which returns from the test: destroying a thread that is
    // still joinable ends the process.
    peer.join();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (c.ok) {
      EXPECT_EQ(*r, c.server == Server::kAnswer1);
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    }
    // The count shows that deadlines were touched at all; the next two checks see only the final
    // values.
    EXPECT_GE(rec.sets(), 4);  // set, then cleared
    EXPECT_EQ(rec.readDeadline(), net::kNoDeadline);
    EXPECT_EQ(rec.writeDeadline(), net::kNoDeadline);
  }
}

TEST(Hello, AcceptHelloChecksAndAnswers) {
  // Two keys, so that a hello with the second one proves the whole list is searched.
  std::vector<ServerKey> keys = {keyOf(1), keyOf(2)};
  struct Case {
    std::string name;
    Bytes hello;
    bool fresh;  // what join says
    int answer;  // -1: none expected
    bool ok;
    ErrorKind kind;
  };
  Bytes badMagic = buildClientHello("x", keyOf(2), idOf(7));
  badMagic[0] = 'X';
  Bytes badVersion = buildClientHello("x", keyOf(2), idOf(7));
  badVersion[4] = 2;
  // The builder cuts names at 200, so the length byte is set by hand. All 201 name bytes are
  // supplied, so the refusal comes from the length and not from a short message.
  Bytes longName = buildClientHello("", keyOf(2), idOf(7));
  longName[53] = 201;
  longName.resize(54 + 201, 'n');
  std::vector<Case> cases = {
      {"known session", buildClientHello("en0#1", keyOf(2), idOf(7)), false, 0, true, {}},
      {"new session", buildClientHello("probe", keyOf(1), idOf(7)), true, 1, true, {}},
      {"wrong key", buildClientHello("en0#1", keyOf(3), idOf(7)), false, 2, false,
       ErrorKind::kServerKey},
      {"wrong magic", badMagic, false, -1, false, ErrorKind::kOther},
      {"wrong version", badVersion, false, -1, false, ErrorKind::kOther},
      {"name over 200", longName, false, -1, false, ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = net::memPipe();
    ASSERT_TRUE(client->write(c.hello));
    DeadlineRecorder rec(*server);
    // Stays empty unless the join callback runs, which shows whether a rejected hello got that
    // far.
    std::optional<SessionId> joined;
    auto r = AcceptHello(rec, keys, [&](const SessionId& id) {
      joined = id;
      return c.fresh;
    });
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    EXPECT_EQ(rec.readDeadline(), net::kNoDeadline);
    EXPECT_EQ(rec.writeDeadline(), net::kNoDeadline);
    // Ends the stream so that reading to the end returns; without it, a missing answer would block
    // the test.
    server->close();
    std::string answer = testing::readAll(*client);
    if (c.answer < 0) {
      EXPECT_EQ(answer, "");
    } else {
      // Built with an explicit length because answer 0 is a NUL byte, which must differ from no
      // answer.
      EXPECT_EQ(answer, std::string(1, static_cast<char>(c.answer)));
    }
    if (c.ok) {
      EXPECT_EQ(r->session, idOf(7));
      EXPECT_EQ(r->fresh, c.fresh);
      EXPECT_EQ(joined, idOf(7));
    } else {
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_FALSE(joined);  // no session state for a rejected hello
    }
  }
}

TEST(Hello, ClientAndAcceptingSideAgree) {
  auto [client, server] = net::memPipe();
  std::vector<ServerKey> keys = {keyOf(9)};
  // Starts as a failure, so only a real result can pass. The thread writes it and the test reads
  // it only after the join.
  Result<AcceptedHello> accepted = fail("not run");
  std::thread srv(
      [&] { accepted = AcceptHello(*server, keys, [](const SessionId&) { return true; }); });
  auto r = ClientHello(*client, "en5#0", keyOf(9), idOf(0x42));
  srv.join();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->name, "en5#0");
  EXPECT_EQ(accepted->session, idOf(0x42));
}

TEST(Hello, RefusedSessionGetsNoAnswer) {
  auto [client, server] = net::memPipe();
  ASSERT_TRUE(client->write(buildClientHello("en0#0", keyOf(9), idOf(1))));
  std::vector<ServerKey> keys = {keyOf(9)};
  // The key matches, so the failure comes from the callback: an empty optional refuses the
  // session, where true or false would accept it.
  auto r = AcceptHello(*server, keys, [](const SessionId&) { return std::nullopt; });
  ASSERT_FALSE(r);
  server->close();
  EXPECT_EQ(testing::readAll(*client), "");
}

TEST(Hello, AcceptHelloGivesUpOnASilentClient) {
  auto [client, server] = net::memPipe();
  // Two of the 54 fixed bytes, with the client end left open: only the 50 ms limit can end the
  // wait, and the empty key list is never consulted.
  ASSERT_TRUE(client->write(Bytes{'L', 'C'}));
  auto r = AcceptHello(
      *server, {}, [](const SessionId&) { return true; }, 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace lumacord::mux
