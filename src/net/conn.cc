/*
 * Builds exact-length reads on the partial reads of Conn, and makes the timeout and closed errors.
 */
#include "net/conn.h"

#include "util/encoding.h"

namespace lumacord::net {

Status readFull(Conn& c, std::span<std::uint8_t> buf) {
  size_t got = 0;
  // An empty buffer succeeds without a read, so a 0 from read() here is end of stream.
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::kEof, got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

Status writeString(Conn& c, std::string_view s) { return c.write(asBytes(s)); }

Error timeoutError(const char* op) {
  return Error(ErrorKind::kTimeout, std::string(op) + ": i/o timeout");
}

Error closedError() { return Error(ErrorKind::kClosed, "use of closed network connection"); }

}  // namespace lumacord::net
