// The interface the system routes internet traffic through, asked of the kernel.
#pragma once

#include <string>

#include "platform/route.h"
#include "util/error.h"

namespace lumacord::platform {

// Linux: a netlink route lookup (RTM_GETROUTE for a public address, as "ip route get" asks
// it, so policy rules and the lowest metric decide), IPv4 first, then IPv6. A route the
// kernel marks linkdown (or dead) is passed over: then the main table's default route with
// the lowest metric among those whose link is up answers. Reads only; sends no packet.
// Errors: no route at all, or netlink unavailable (and on every other system).
[[nodiscard]] Result<std::string> defaultRouteIface();

// Linux: a route lookup through netlink, as "ip route get" makes it (policy rules, lowest
// metric), with routes marked linkdown passed over.
class LinuxRouteReader final : public RouteReader {
 public:
  std::string defaultIface() override;
};

}  // namespace lumacord::platform
