// The tunnel dial of the dial loops: TLS to the relay over one link, pinned to its
// certificate.
#pragma once

#include <memory>

#include "core/links/link_info.h"
#include "core/state/config.h"
#include "core/state/start_values.h"
#include "net/byte_tally.h"
#include "net/conn.h"
#include "util/error.h"

namespace lumacord::core {

// Dials the server bound to the link's interface in the family of linkNetwork (IPv6 for a
// server whose host is an IPv6 address, over every link with a usable IPv6 address),
// keep-alive 15 s, and runs the TLS handshake with tlsFor(server); connecting and
// handshaking within 8 s. In test mode the link's test-link address (the server's address
// when the link has no entry) is dialled instead, over either address family and unbound.
// The connection counts its socket bytes (TLS included) into `tally` when one is given.
[[nodiscard]] Result<std::unique_ptr<net::Conn>> dialTunnel(
    const LinkInfo& link, const ServerCfg& server, const StartValues& start,
    std::shared_ptr<net::ByteTally> tally = nullptr);

}  // namespace lumacord::core
