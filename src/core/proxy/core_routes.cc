/*
 * Answers route choice's questions about the settings and opens its connections, either over a
 * chosen link or directly. Both link-bound paths meet in dialLinkTarget, which splits the target
 * and honours test mode.
 */
#include "core/proxy/core_routes.h"

#include "core/links/dial.h"
#include "net/tcp.h"
#include "util/ip.h"

namespace lumacord::core {

bool CoreRoutes::boostOn() {
  // Read afresh on each call, so a changed setting counts from the next question on.
  return d_.settings->read([](const Config& c) { return c.boost; });
}

std::shared_ptr<const RuleList> CoreRoutes::rules() {
  return d_.settings->read([](const Config& c) { return c.rules; });
}

Result<std::unique_ptr<net::Conn>> dialLinkTarget(const LinkInfo& link, std::string_view target,
                                                  const StartValues& start,
                                                  std::shared_ptr<net::ByteTally> tally) {
  // In test mode the link's test address is dialled whatever the target says.
  auto hp = splitHostPort(target);
  if (!hp && !start.testMode()) {
    return fail("dial " + std::string(target) + ": missing or invalid port");
  }
  // The empty fallback is reached only in test mode, where an unreadable target has been let
  // through above.
  HostPort dest = hp.value_or(HostPort{});
  return core::dialOn(link, dest.host, dest.port, start, std::move(tally));
}

Result<std::unique_ptr<net::Conn>> CoreRoutes::dialOn(const LinkInfo& link,
                                                      std::string_view target) {
  // The tally is looked up by link name, so the connection's bytes count towards that link.
  return dialLinkTarget(link, target, *d_.start, d_.links->tallyFor(link.name));
}

Result<std::unique_ptr<net::Conn>> CoreRoutes::dialDirect(std::string_view target) {
  net::DialOptions opts;
  opts.timeout = kDirectDialTimeout;
  auto c = net::dialTcp(target, opts);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<net::Conn>(std::move(*c));
}

}  // namespace lumacord::core
