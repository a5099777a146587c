/*
 * Performs the opening handshake of a tunnel from both ends over a blocking-style connection. The
 * client serialises one hello, writes it and turns the single answer byte into a result; the
 * accepting side reads the fixed part, then the name whose length that part ends with, looks the
 * key up and lets a callback decide between joined and fresh. Builder and parser share one byte
 * layout, so a change to either must be made in both. Each side runs its whole exchange under one
 * deadline.
 */
#include "mux/hello.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace lumacord::mux {
namespace {

// Clears both deadlines of a connection when the scope ends, whichever way it ends.
class DeadlineScope {
 public:
  // The deadline is set once, so all reads and writes in the scope draw on the same time budget.
  DeadlineScope(net::Conn& c, std::chrono::nanoseconds timeout) : c_(c) {
    c_.setDeadline(net::deadlineIn(timeout));
  }
  ~DeadlineScope() { c_.setDeadline(net::kNoDeadline); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  net::Conn& c_;
};

}  // namespace

Error errServerKey() { return Error(ErrorKind::kServerKey, "Server-Schlüssel stimmt nicht"); }

Bytes buildClientHello(std::string_view name, const ServerKey& key, const SessionId& id) {
  // The cap also keeps the length within its single byte: a 300-byte name is sent as length 200
  // and 200 bytes.
  std::size_t n = std::min(name.size(), kMaxNameBytes);
  Bytes out;
  out.reserve(kHelloFixedBytes + n);
  out.insert(out.end(), kHelloMagic.begin(), kHelloMagic.end());
  out.push_back(kProtocolVersion);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

Result<bool> helloAnswerResult(std::uint8_t answer) {
  switch (answer) {
    case static_cast<std::uint8_t>(HelloAnswer::kJoined):
      return false;
    case static_cast<std::uint8_t>(HelloAnswer::kFresh):
      return true;
    case static_cast<std::uint8_t>(HelloAnswer::kBadKey):
      return fail(errServerKey());
    default:
      return fail("unbekannte Antwort vom Server");
  }
}

Result<bool> ClientHello(net::Conn& c, std::string_view name, const ServerKey& key,
                         const SessionId& id, std::chrono::nanoseconds timeout) {
  Bytes hello = buildClientHello(name, key, id);
  DeadlineScope deadline(c, timeout);
  if (auto st = c.write(hello); !st) return fail(st.error());
  std::uint8_t answer = 0;
  // Exactly one byte is taken, so whatever the peer sends after its answer stays in the connection
  // for the next reader.
  if (auto st = net::readFull(c, {&answer, 1}); !st) return fail(st.error());
  return helloAnswerResult(answer);
}

Result<std::size_t> parseHelloFixed(std::span<const std::uint8_t, kHelloFixedBytes> fixed,
                                    ClientHelloMsg& msg) {
  if (std::memcmp(fixed.data(), kHelloMagic.data(), kHelloMagic.size()) != 0 ||
      fixed[4] != kProtocolVersion) {
    return fail("ungültige Begrüßung: Kennung oder Version falsch");
  }
  // Past magic and version, the key sits at 0 to 31, the session ID at 32 to 47 and the name
  // length at 48, which is byte 53 of the 54.
  auto rest = fixed.subspan(5);
  std::copy_n(rest.begin(), kKeyBytes, msg.key.begin());
  std::copy_n(rest.begin() + kKeyBytes, kSessionIdBytes, msg.session.begin());
  std::size_t n = rest[kKeyBytes + kSessionIdBytes];
  // The byte could announce up to 255; 201 and above end here, before any name storage is sized.
  if (n > kMaxNameBytes) return fail("ungültige Begrüßung: Name zu lang");
  return n;
}

Result<ClientHelloMsg> readClientHello(net::Conn& c) {
  std::array<std::uint8_t, kHelloFixedBytes> fixed;
  if (auto st = net::readFull(c, fixed); !st) return fail(st.error());
  ClientHelloMsg msg;
  auto n = parseHelloFixed(fixed, msg);
  if (!n) return fail(n.error());
  msg.name.resize(*n);
  if (*n > 0) {
    std::span<std::uint8_t> name(reinterpret_cast<std::uint8_t*>(msg.name.data()), *n);
    if (auto st = net::readFull(c, name); !st) return fail(st.error());
  }
  return msg;
}

Result<AcceptedHello> AcceptHello(net::Conn& c, std::span<const ServerKey> keys,
                                  const JoinSession& join, std::chrono::nanoseconds timeout) {
  // The two-parameter lambda fits only the keyed overload, so this call does not recurse.
  // Capturing join by reference is enough, as the call ends before this function returns.
  return AcceptHello(
      c, keys, [&](const SessionId& id, std::size_t) { return join(id); }, timeout);
}

Result<AcceptedHello> AcceptHello(net::Conn& c, std::span<const ServerKey> keys,
                                  const JoinKeyedSession& join, std::chrono::nanoseconds timeout) {
  DeadlineScope deadline(c, timeout);
  auto msg = readClientHello(c);
  if (!msg) return fail(msg.error());
  // Every key is compared in full, so the time taken tells nothing about which bytes matched.
  bool match = false;
  std::size_t index = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bool same = CRYPTO_memcmp(keys[i].data(), msg->key.data(), kKeyBytes) == 0;
    // The first match wins when a key is listed twice: with keys A, B, B and a hello carrying B,
    // index stays 1.
    if (same && !match) index = i;
    match |= same;
  }
  auto answer = [&](HelloAnswer a) {
    auto b = static_cast<std::uint8_t>(a);
    return c.write({&b, 1});
  };
  // Must come before join: without a match, index is still 0 and would name the first key.
  if (!match) {
    if (auto st = answer(HelloAnswer::kBadKey); !st) return fail(st.error());
    return fail(errServerKey());
  }
  // join runs before the answer because its result selects the byte; if the write then fails, its
  // effects on the session have already happened.
  std::optional<bool> fresh = join(msg->session, index);
  if (!fresh) return fail("session refused");
  AcceptedHello out{msg->session, std::move(msg->name), *fresh};
  if (auto st = answer(out.fresh ? HelloAnswer::kFresh : HelloAnswer::kJoined); !st) {
    return fail(st.error());
  }
  return out;
}

}  // namespace lumacord::mux
