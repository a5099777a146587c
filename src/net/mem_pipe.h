// An in-memory connected pair with the semantics of a TCP connection: buffered up to a
// capacity per direction, deadlines, half-close and close.
#pragma once

#include <memory>
#include <utility>

#include "net/conn.h"

namespace lumacord::net {

// Bytes written to one end are read from the other. A writer blocks while `capacity` bytes
// wait unread in its direction. closeWrite() gives the peer end of stream after the buffered
// bytes; close() does the same and makes the peer's later writes fail with kClosed.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> memPipe(size_t capacity = 256 * 1024);

}  // namespace lumacord::net
