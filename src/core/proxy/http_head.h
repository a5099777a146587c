// HTTP/1.x request heads as the local proxy reads them. Any program on the Mac can connect to
// the proxy, so a head is hostile input: whatever an origin server could read differently
// from us (framing, line ends, names) is refused instead of guessed at, and the connection is
// closed without forwarding anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/buffered.h"
#include "util/error.h"

namespace lumacord::core {

// The proxy's reader in front of a new client connection; a head must fit into it whole.
inline constexpr size_t kHeadBufferBytes = 16 * 1024;

// Header fields by canonical name (sorted by byte order); each name's values in received
// order. Values are trimmed and never contain a line break.
using HeaderFields = std::map<std::string, std::vector<std::string>>;

enum class TargetForm {
  kOrigin,     // "/path?query", or "*": a request to the proxy itself
  kAbsolute,   // "scheme://host[:port]/path?query": a proxy request
  kAuthority,  // "host[:port]": the target of CONNECT
};

struct RequestHead {
  std::string method;  // a token, case kept ("CONNECT", "GET", ...)
  std::string target;  // the request target as received
  TargetForm form = TargetForm::kOrigin;
  int minorVersion = 1;  // HTTP/1.x
  // kAbsolute: the URL's host, with its port when the URL names one; kAuthority: the
  // authority; kOrigin: the Host field (empty without one).
  std::string host;
  std::string escapedPath;         // kOrigin, kAbsolute: the path in escaped form, "/" at least
  std::string path;                // escapedPath decoded
  std::string query;               // the text after "?", empty when none
  HeaderFields fields;             // every field but Host
  bool chunked = false;            // Transfer-Encoding: chunked
  std::int64_t contentLength = 0;  // the declared body length; 0 when none is declared
  size_t size = 0;                 // bytes of the head, its blank line included
};

// Parses one complete head: the request line, the header fields and the blank line that ends
// them, nothing after. Refused: anything but HTTP/1.x, a method that is not a token, a request
// target with a control character or that does not parse, CONNECT without an authority, a
// header line without a name, with an invalid name or value, a folded line, a CR not followed
// by LF, more than one Host field, a Content-Length that is not a decimal number or differs
// between fields, a Transfer-Encoding other than a single "chunked", and both framings at
// once. Lines may end in CR LF or in LF alone.
[[nodiscard]] Result<RequestHead> parseRequestHead(std::string_view head);

// Reads one head through br (whose buffer must hold kHeadBufferBytes) and consumes exactly
// its bytes; what follows the head stays in br. Fails as parseRequestHead does, with the
// connection's error (a deadline, the end of the stream), or when the head does not fit into
// the buffer.
[[nodiscard]] Result<RequestHead> readRequestHead(net::BufferedReader& br);

// The canonical form of a header name: the first letter and each letter after "-" in upper
// case, every other letter in lower case ("content-length" -> "Content-Length"). A name that
// is not a token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The path in escaped form: valid %XX escapes and the characters a path may carry unescaped
// stay as they are, every other byte is escaped. nullopt for a "%" not followed by two hex
// digits.
std::optional<std::string> escapePath(std::string_view rawPath);

// "host:port" for a host text that may lack its port: a text that has one is used unchanged;
// otherwise ":port" is appended, and a bare IPv6 literal is put in brackets first.
std::string completeHostPort(std::string_view host, int defaultPort);

}  // namespace lumacord::core
