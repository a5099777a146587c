// The link probe: a timed TCP connect over one link to a public address, the statistics'
// direct ping of links that carry no tunnel.
#pragma once

#include <chrono>
#include <string>

#include "core/links/link_info.h"
#include "core/state/start_values.h"

namespace lumacord::core {

inline constexpr const char* kDefaultProbeTarget = "1.1.1.1:443";
inline constexpr std::chrono::seconds kProbeTimeout{3};

struct ProbeOptions {
  std::string target = kDefaultProbeTarget;  // "ip:port" or "[v6]:port"
  std::chrono::milliseconds timeout = kProbeTimeout;
};

// The target from LUMACORD_PROBE_TARGET when set and not empty; the defaults otherwise.
ProbeOptions probeOptionsFromEnv();

// The time a TCP connect over the link (bound to its interface, family by linkNetwork) to the
// target takes; -1 ns when it fails or times out. In test mode 0 at once, without dialling.
std::chrono::nanoseconds probeLink(const LinkInfo& link, const StartValues& start,
                                   const ProbeOptions& opts);

}  // namespace lumacord::core
