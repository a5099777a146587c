/*
 * Checks how a server record's key, address and pin are read and compared, then runs probeServer
 * against a relay on loopback and against a port where nothing listens. MiniRelay answers the
 * hello on its listener's thread, stores the session there and counts the hello afterwards; that
 * count is what lets the test thread read the sessions. The last test feeds made-up causes to
 * probeFailure, so its wording is checked without a network.
 */
#include "core/uplink/server_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/uplink/tls_listener.h"
#include "mux/hello.h"
#include "net/server_cert.h"
#include "util/encoding.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

TEST(ServerKey, SixtyFourHexDigitsOnly) {
  ServerCfg s;
  s.key = std::string(64, 'a');
  EXPECT_TRUE(serverKey(s));
  // Upper case passes as well; A and F are the two ends of the letter range.
  s.key = upper(std::string(32, 'a') + std::string(32, 'f'));
  EXPECT_TRUE(serverKey(s));
  // 62 and 66 digits would decode to 31 and 33 whole bytes, so only the length rules them out. The
  // third has the right length but one character that is no hex digit.
  for (std::string bad :
       {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string()}) {
    s.key = bad;
    auto k = serverKey(s);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text, "Schlüssel kaputt");
  }
}

TEST(ServerAddress, BracketsIPv6) {
  ServerCfg s;
  s.port = 443;
  // Without brackets the port could not be told from the last group of an IPv6 address; names and
  // IPv4 addresses stay bare.
  for (auto [host, want] : std::vector<std::pair<std::string, std::string>>{
           {"2001:db8::1", "[2001:db8::1]:443"},
           {"relay.example.org", "relay.example.org:443"},
           {"203.0.113.5", "203.0.113.5:443"}}) {
    s.host = host;
    EXPECT_EQ(serverAddress(s), want);
  }
}

TEST(CheckPin, CaseInsensitiveAndMessages) {
  // Any bytes stand for a certificate here; real ones meet the check in the probes below.
  Bytes der = {0x30, 0x03, 0x02, 0x01, 0x01};
  std::string pin = net::certPin(der);
  EXPECT_TRUE(checkPin(der, pin));
  EXPECT_TRUE(checkPin(der, upper(pin)));
  EXPECT_EQ(checkPin(der, std::string(64, '0')).error().text, "falsches Server-Zertifikat");
  // A pin that merely begins with the right digits must fail, so comparing a prefix would not do.
  EXPECT_EQ(checkPin(der, pin + "0").error().text, "falsches Server-Zertifikat");
  // With no certificate the valid pin does not matter, and the text differs from that of a
  // mismatch.
  EXPECT_EQ(checkPin({}, pin).error().text, "kein Zertifikat");
}

// A relay stand-in: TLS with a made certificate and the accepting side of the hello.
class MiniRelay {
 public:
  // The handler runs on the listener's thread. `listener_` is also constructed last, so `sessions`
  // and `hellos` exist before the first connection can come in.
  explicit MiniRelay(bool answerFresh)
      : listener_([this, answerFresh](net::Conn& c) {
          mux::ServerKey key;
          key.fill(0x77);  // the key of TlsListener::server()
          std::vector<mux::ServerKey> keys = {key};
          auto h = mux::AcceptHello(c, keys, [&](const mux::SessionId&) { return answerFresh; });
          if (h) {
            sessions.push_back(h->session);
            EXPECT_EQ(h->name, "probe");
          }
          // Counts refused hellos too, and comes after push_back so that whoever sees the new
          // count also sees the session.
          ++hellos;
          testing::TlsListener::holdOpen(c);  // until the probe closes
        }) {}
  ServerCfg server() const { return listener_.server(); }

  // Written by the serving thread before it counts the hello; read once `hellos` shows it.
  std::vector<mux::SessionId> sessions;
  std::atomic<int> hellos = 0;

 private:
  testing::TlsListener listener_;  // last: its task ends before the members above go
};

TEST(Probe, AcceptedAnswersPassTwoProbesTwoSessions) {
  MiniRelay relay(true);
  ASSERT_TRUE(probeServer(relay.server(), 5s));
  auto upperPin = relay.server();
  upperPin.pin = upper(upperPin.pin);
  ASSERT_TRUE(probeServer(upperPin, 5s));
  while (relay.hellos < 2) std::this_thread::sleep_for(1ms);
  // A probe may return before the relay has counted its hello, hence the wait. A refused hello
  // would raise the count without adding a session, so the size is checked too.
  ASSERT_EQ(relay.sessions.size(), 2u);
  EXPECT_NE(relay.sessions[0], relay.sessions[1]);
}

TEST(Probe, Failures) {
  MiniRelay relay(false);
  auto s = relay.server();
  // Well-formed, but it decodes to bytes of 0x88 where the relay knows 0x77, so the refusal has to
  // come from the relay.
  s.key = std::string(64, '8');
  auto refused = probeServer(s, 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kServerKey));
  EXPECT_EQ(refused.error().text,
            "Der Server hat geantwortet, aber den Schlüssel dieses Beitrittscodes abgelehnt. "
            "Bitte einen aktuellen Beitrittscode verwenden.");

  // A fresh record brings back the right key, leaving the pin as the only error.
  s = relay.server();
  s.pin = std::string(64, 'c');
  EXPECT_EQ(probeServer(s, 5s).error().text,
            "Der Server hat geantwortet, aber sein Zertifikat passt nicht zu diesem "
            "Beitrittscode.");

  s = relay.server();
  s.key = "zz";
  EXPECT_EQ(probeServer(s, 5s).error().text, "Schlüssel kaputt");
  // No wait is needed: the listener takes one connection at a time, so the second probe saw a
  // certificate only after the first hello was counted.
  EXPECT_EQ(relay.hellos, 1);  // the bad key never connected; the wrong pin never said hello
}

TEST(Probe, NothingListening) {
  ServerCfg s;
  s.host = "127.0.0.1";
  s.port = 1;
  // Key and pin are well-formed, so the probe gets as far as dialling.
  s.key = std::string(64, '1');
  s.pin = std::string(64, '2');
  auto st = probeServer(s, 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Der Server antwortet nicht (127.0.0.1:1): Die Verbindung wurde abgelehnt. Dort "
            "läuft kein Lumacord-Server, oder der Port stimmt nicht.");
}

// The German wording of each stage's failure, from the causes the system gives in English.
TEST(Probe, FailureTexts) {
  struct Case {
    ProbeStage stage;
    Error cause;
    std::string want;
  };
  const std::string head = "Der Server antwortet nicht (h.example:443)";
  // A timeout during TLS reads like one while dialling, since no answer came either way; other TLS
  // errors say that the server did answer. An unknown dial cause leaves just the head and a full
  // stop, without the English text.
  const Case cases[] = {
      {ProbeStage::kDial, Error(ErrorKind::kTimeout, "dial tcp h.example:443: i/o timeout"),
       head + ": keine Antwort innerhalb der Wartezeit."},
      {ProbeStage::kDial, Error("dial tcp h.example:443: connect: No route to host"),
       head + ": Das Ziel ist von hier aus nicht erreichbar."},
      {ProbeStage::kDial, Error("dial tcp h.example:443: Name or service not known"),
       head + ": Der Name ließ sich nicht auflösen."},
      {ProbeStage::kDial, Error("dial tcp h.example:443: something else"), head + "."},
      {ProbeStage::kTls, Error(ErrorKind::kTimeout, "tls: handshake timeout"),
       head + ": keine Antwort innerhalb der Wartezeit."},
      {ProbeStage::kTls, Error("tls: wrong version number"),
       "Der Server hat geantwortet, aber keine sichere Verbindung aufgebaut. Dort läuft wohl "
       "kein Lumacord-Server."},
      {ProbeStage::kHello, Error(ErrorKind::kEof, "unexpected EOF"),
       "Der Server hat geantwortet, aber die Anmeldung nicht abgeschlossen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.text);
    Error e = probeFailure(c.stage, c.cause, "h.example:443");
    EXPECT_EQ(e.text, c.want);
    // Only the text is replaced; the kind survives, so callers can still tell a timeout from other
    // failures.
    EXPECT_EQ(e.kind, c.cause.kind);
  }
}

}  // namespace
}  // namespace lumacord::core
