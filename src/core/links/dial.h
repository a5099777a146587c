// Dialling over one particular link.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/links/link_info.h"
#include "core/state/start_values.h"
#include "net/tcp.h"

namespace lumacord::core {

inline constexpr auto kLinkDialTimeout = std::chrono::seconds(8);
inline constexpr auto kLinkKeepAlive = std::chrono::seconds(30);
inline constexpr const char* kNoIpv6Text = "Leitung ohne IPv6-Adresse";

// The socket hook that binds each socket of a dial to the link's interface, whatever the
// routing table says. The option follows the network of the attempt ("tcp6" binds the IPv6
// way, anything else the IPv4 way). Its error aborts that attempt.
net::SocketHook bindControl(const LinkInfo& link);

// The address family a dial to `host` over `link` uses: IPv6 for an IPv6 address on a link
// with a usable IPv6 address and for anything on a link with IPv6 only, else IPv4. An IPv6
// address over a link without IPv6 is an error (kNoIpv6Text).
[[nodiscard]] Result<net::Network> linkNetwork(const LinkInfo& link, std::string_view host);

// A direct TCP connection to host:port over the link (the family of linkNetwork; 8 s;
// keep-alive 30 s; bound to the link). In test mode the link's test-direct
// address, or else its test-link address, is dialled instead, unbound, and the destination
// is ignored. The connection counts its socket bytes into `tally` when one is given.
[[nodiscard]] Result<std::unique_ptr<net::Conn>> dialOn(
    const LinkInfo& link, std::string_view host, int port, const StartValues& start,
    std::shared_ptr<net::ByteTally> tally = nullptr);

// The address a test-mode dial over `link` uses: its test-direct entry when present and not
// empty, else its test-link entry (empty when neither exists).
// REQUIRES: start.testMode().
std::string testAddressFor(const LinkInfo& link, const StartValues& start);

}  // namespace lumacord::core
