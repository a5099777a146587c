// Copying between connections.
#pragma once

#include <cstdint>

#include "net/conn.h"

namespace lumacord::net {

// Copies src to dst until src ends or either side fails. Returns the bytes copied; the end
// of src is success, a failure of either side is returned.
Result<std::uint64_t> copyStream(Conn& dst, Conn& src, size_t bufSize = 32 * 1024);

// Carries both directions between client and upstream. When one direction ends, its
// destination is half-closed (or closed entirely when it cannot half-close). Returns when
// both directions have ended, after closing upstream and then client.
void pipeBoth(Conn& client, Conn& upstream);

}  // namespace lumacord::net
