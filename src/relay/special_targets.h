// The relay's speed-test targets: "lumacord:down" sends without pause until the stream ends,
// "lumacord:up" takes and discards everything.
#pragma once

#include <memory>
#include <string_view>

#include "net/conn.h"
#include "util/error.h"

namespace lumacord::relay {

inline constexpr std::string_view kSpecialPrefix = "lumacord:";

// A connection whose reads never run dry (fixed pattern bytes) until it is closed; writes
// are discarded. A half-close from the stream (the client finished sending) changes nothing.
std::unique_ptr<net::Conn> downloadSource();

// A connection that discards every write; reads wait until the stream's half-close (then
// end of stream) or close.
std::unique_ptr<net::Conn> uploadSink();

// The connection for a special target, or an error for an unknown "lumacord:" target.
// REQUIRES: target starts with kSpecialPrefix.
[[nodiscard]] Result<std::unique_ptr<net::Conn>> specialTarget(std::string_view target);

}  // namespace lumacord::relay
