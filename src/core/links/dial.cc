/*
 * Opens TCP connections over one chosen link. In test mode dialOn takes a substitute address from
 * the start values; otherwise it joins host and port, lets linkNetwork pick the address family and
 * attaches the hook from bindControl. The dial comes last, so a family error returns before a
 * connection is tried.
 */
#include "core/links/dial.h"

#include "platform/socket_options.h"
#include "util/ip.h"

namespace lumacord::core {

net::SocketHook bindControl(const LinkInfo& link) {
  // Captures name and index themselves, so the hook does not refer to link once this function has
  // returned.
  return [name = link.name, index = link.index](std::string_view network, int fd) {
    return platform::bindToInterface(fd, network.ends_with("6"), name, index);
  };
}

std::string testAddressFor(const LinkInfo& link, const StartValues& start) {
  if (start.testDirect) {
    auto it = start.testDirect->find(link.name);
    if (it != start.testDirect->end() && !it->second.empty()) return it->second;
  }
  auto it = start.testLinks->find(link.name);
  return it == start.testLinks->end() ? std::string() : it->second;
}

Result<net::Network> linkNetwork(const LinkInfo& link, std::string_view host) {
  // A host name does not parse and so skips the IPv6 check: with v6 false and ip6 set, a name goes
  // over IPv4, an IPv6 address over IPv6.
  auto ip = IpAddr::parse(host);
  if (ip && ip->isV6()) {
    if (!link.v6 && link.ip6.empty()) return fail(kNoIpv6Text);
    return net::Network::kTcp6;
  }
  // Names keep to the family the link is known to work with.
  return link.v6 ? net::Network::kTcp6 : net::Network::kTcp4;
}

Result<std::unique_ptr<net::Conn>> dialOn(const LinkInfo& link, std::string_view host, int port,
                                          const StartValues& start,
                                          std::shared_ptr<net::ByteTally> tally) {
  net::DialOptions opts;
  opts.timeout = kLinkDialTimeout;
  opts.tally = std::move(tally);
  std::string address;
  if (start.testMode()) {
    address = testAddressFor(link, start);
  } else {
    address = joinHostPort(host, port);
    auto network = linkNetwork(link, host);
    if (!network) return fail(network.error());
    opts.network = *network;
    opts.keepAlive = kLinkKeepAlive;
    opts.control = bindControl(link);
  }
  auto c = net::dialTcp(address, opts);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<net::Conn>(std::move(*c));
}

}  // namespace lumacord::core
