// The hello that opens every tunnel: the client writes magic "LCST", version 1, the 32-byte
// server key, the 16-byte session ID and a name of up to 200 bytes; the accepting side answers
// with one byte (0 joined, 1 fresh session, 2 key rejected).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "util/encoding.h"
#include "util/error.h"

namespace lumacord::mux {

inline constexpr std::string_view kHelloMagic = "LCST";
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSessionIdBytes = 16;
inline constexpr std::size_t kMaxNameBytes = 200;
// Magic, version, key, session ID and the name length byte.
inline constexpr std::size_t kHelloFixedBytes = 4 + 1 + kKeyBytes + kSessionIdBytes + 1;
inline constexpr std::chrono::seconds kHelloTimeout{15};
// Ends the hello's name of a tunnel whose link the client keeps on standby ("usb0#0+standby"):
// the accepting side then sends that link no data while another link can take it. The link
// is still the name up to its last '#'. An accepting side that ignores the mark only loses
// the standby.
inline constexpr std::string_view kStandbyNameMark = "+standby";

using ServerKey = std::array<std::uint8_t, kKeyBytes>;
using SessionId = std::array<std::uint8_t, kSessionIdBytes>;

// The accepting side's one-byte answer.
enum class HelloAnswer : std::uint8_t {
  kJoined = 0,  // the session this ID names continues
  kFresh = 1,   // no earlier state of this session: the client's streams are unknown here
  kBadKey = 2,  // the key matches no accepted key
};

// "Server-Schlüssel stimmt nicht". Kind ErrorKind::kServerKey.
Error errServerKey();

// The client hello: 54 bytes plus the name cut to its first 200 bytes (a byte cut).
Bytes buildClientHello(std::string_view name, const ServerKey& key, const SessionId& id);

// What an answer byte means to the client: true for 1 (fresh), false for 0 (joined),
// errServerKey() for 2, "unbekannte Antwort vom Server" for anything else.
[[nodiscard]] Result<bool> helloAnswerResult(std::uint8_t answer);

// Client side: writes the hello on a fresh connection and reads the answer, within `timeout`
// for both together. Returns the fresh flag of helloAnswerResult, or the I/O error (a
// timeout included). On every way out the connection is left without deadlines; it is never
// closed here, the caller closes it on failure.
[[nodiscard]] Result<bool> ClientHello(net::Conn& c, std::string_view name, const ServerKey& key,
                                       const SessionId& id,
                                       std::chrono::nanoseconds timeout = kHelloTimeout);

// A client hello as read by the accepting side.
struct ClientHelloMsg {
  ServerKey key{};
  SessionId session{};
  std::string name;  // informational only ("probe", "en0#1", ...)
};

// Parses the fixed part of a hello (kHelloFixedBytes). Returns the name length that follows,
// with key and session filled in msg; an error for a wrong magic or version.
[[nodiscard]] Result<std::size_t> parseHelloFixed(
    std::span<const std::uint8_t, kHelloFixedBytes> fixed, ClientHelloMsg& msg);

// Reads exactly one hello from c (no deadline handling here) and checks magic and version.
[[nodiscard]] Result<ClientHelloMsg> readClientHello(net::Conn& c);

// Called by AcceptHello once the key matched: finds or creates the state of this session and
// returns true when it had to create it (answer 1), false when it joined it (answer 0), or
// nullopt when the accepting side cannot take it (no answer is sent).
using JoinSession = std::function<std::optional<bool>(const SessionId& id)>;
// The same, also told which of the keys the hello matched (its index in `keys`), for an
// accepting side that ties sessions to keys.
using JoinKeyedSession =
    std::function<std::optional<bool>(const SessionId& id, std::size_t keyIndex)>;

struct AcceptedHello {
  SessionId session{};
  std::string name;
  bool fresh = false;  // answered 1
};

// Accepting side: reads the hello within `timeout`, compares its key in constant time with
// each of `keys`, answers 2 for no match (returning errServerKey()), otherwise calls join and
// answers 0 or 1 (a refusal by join is an error, without an answer). A wrong magic or version gets
// no answer and an error; so does an I/O failure. The deadline is cleared on every way out; the
// connection is never closed here.
[[nodiscard]] Result<AcceptedHello> AcceptHello(net::Conn& c, std::span<const ServerKey> keys,
                                                const JoinSession& join,
                                                std::chrono::nanoseconds timeout = kHelloTimeout);
[[nodiscard]] Result<AcceptedHello> AcceptHello(net::Conn& c, std::span<const ServerKey> keys,
                                                const JoinKeyedSession& join,
                                                std::chrono::nanoseconds timeout = kHelloTimeout);

}  // namespace lumacord::mux
