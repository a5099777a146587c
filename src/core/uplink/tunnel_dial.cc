/*
 * Dials the relay over TLS for one tunnel, either bound to the link's interface or, in test mode,
 * unbound to a configured address. Both ways share one deadline, and a failing step returns its
 * own error.
 */
#include "core/uplink/tunnel_dial.h"

#include "core/links/dial.h"
#include "core/uplink/link_run.h"
#include "core/uplink/server_identity.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::core {

Result<std::unique_ptr<net::Conn>> dialTunnel(const LinkInfo& link, const ServerCfg& server,
                                              const StartValues& start,
                                              std::shared_ptr<net::ByteTally> tally) {
  auto tls = tlsFor(server);
  if (!tls) return fail(tls.error());
  // Taken before the network lookup and the dial, so their time comes off the handshake's: after a
  // 3 s connect, 5 s are left.
  auto deadline = net::deadlineIn(kTunnelDialTimeout);
  net::DialOptions opts;
  opts.timeout = kTunnelDialTimeout;
  opts.tally = std::move(tally);
  std::string address = serverAddress(server);
  if (start.testMode()) {
    if (auto it = start.testLinks->find(link.name); it != start.testLinks->end()) {
      address = it->second;
    }
  } else {
    auto network = linkNetwork(link, server.host);
    if (!network) return fail(network.error());
    opts.network = *network;
    opts.keepAlive = kTunnelKeepAlive;
    opts.control = bindControl(link);
  }
  auto tcp = net::dialTcp(address, opts);
  if (!tcp) return fail(tcp.error());
  return net::tlsConnect(std::move(*tcp), **tls, deadline);
}

}  // namespace lumacord::core
