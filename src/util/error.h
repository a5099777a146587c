// Error values shared by every module: a kind that callers may compare and the text
// shown to the user (German where the system defines one).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace lumacord {

enum class ErrorKind : std::uint8_t {
  kOther,        // anything callers do not tell apart
  kTimeout,      // a deadline or timeout passed
  kClosed,       // the object was closed by this side
  kEof,          // the peer ended the stream before the expected bytes arrived
  kUnsupported,  // the operation is not offered by this object
  kCanceled,     // the user or a stop signal ended the operation
  kBadFrame,     // bonding protocol: a frame that cannot be decoded
  kServerKey,    // bonding protocol: the relay rejected the key
};

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string text;

  Error() = default;
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
  explicit Error(std::string t) : text(std::move(t)) {}

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Text of an errno value, prefixed with the operation ("connect: Connection refused").
std::string errnoText(const char* op, int err);
// An error for errno `err`; ETIMEDOUT maps to kTimeout.
Error errnoError(const char* op, int err);

}  // namespace lumacord
