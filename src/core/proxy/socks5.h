// The SOCKS5 side of the local proxy: CONNECT without authentication (RFC 1928).
#pragma once

#include <memory>
#include <string>

#include "core/proxy/handoff.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "util/error.h"

namespace lumacord::core {

// Runs the negotiation through br (its first byte, 0x05, not yet consumed), answering on
// conn: the greeting (answered with "no authentication" whatever was offered), then one
// request. Returns the target after the success reply has been written, with conn's read
// deadline cleared. Any failure means the caller closes the connection: a wrong version,
// a short read or an unknown address type get no reply, a command other than CONNECT gets
// reply code 7 first.
[[nodiscard]] Result<std::string> socksHandshake(net::Conn& conn, net::BufferedReader& br);

// The handshake, then route with the target and the connection (behind the bytes br read
// ahead). Closes the connection when the handshake fails.
void serveSocks(std::unique_ptr<net::Conn> conn, net::BufferedReader& br, const RouteFn& route);

}  // namespace lumacord::core
