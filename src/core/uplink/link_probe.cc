/*
 * Measures how long one TCP connect over a given link takes. Failures come back as a negative
 * duration, so callers must check the sign before using the value as a time.
 */
#include "core/uplink/link_probe.h"

#include <cstdlib>

#include "core/links/dial.h"
#include "net/tcp.h"
#include "util/ip.h"

namespace lumacord::core {

ProbeOptions probeOptionsFromEnv() {
  ProbeOptions o;
  const char* v = std::getenv("LUMACORD_PROBE_TARGET");
  if (v != nullptr && *v != '\0') o.target = v;
  return o;
}

std::chrono::nanoseconds probeLink(const LinkInfo& link, const StartValues& start,
                                   const ProbeOptions& opts) {
  if (start.testMode()) return std::chrono::nanoseconds(0);
  net::DialOptions dial;
  auto hp = splitHostPort(opts.target);
  auto network = linkNetwork(link, hp ? hp->host : "");
  if (!network) return std::chrono::nanoseconds(-1);
  dial.network = *network;
  dial.timeout = opts.timeout;
  dial.control = bindControl(link);
  // The clock starts after network and binding are settled and is read before the close, so only
  // the dial is measured.
  auto began = std::chrono::steady_clock::now();
  auto c = net::dialTcp(opts.target, dial);
  if (!c) return std::chrono::nanoseconds(-1);
  auto took = std::chrono::steady_clock::now() - began;
  (*c)->close();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
}

}  // namespace lumacord::core
