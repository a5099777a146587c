/*
 * Chooses how a client connection reaches its target and carries it there. With boost on, the
 * tries run from a matching host rule through private targets and the main link to tunnels,
 * spreading and finally a direct dial; the first that succeeds ends the search. Steps that may
 * fail return false to pass the choice on, while the direct dial takes ownership and closes the
 * client when it fails.
 */
#include "core/proxy/route.h"

#include <algorithm>

#include "net/copy.h"
#include "util/ip.h"
#include "util/strings.h"

namespace lumacord::core {

bool isSticky(std::string_view host) {
  std::string lower = toLowerAscii(host);
  return std::any_of(kStickyWords.begin(), kStickyWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string hostOf(std::string_view target) {
  auto hp = splitHostPort(target);
  return hp ? hp->host : std::string();
}

bool privateTarget(std::string_view target, bool testMode) {
  if (testMode) return false;
  std::string host = hostOf(target);
  if (host == "localhost" || host.ends_with(".local")) return true;
  auto ip = IpAddr::parse(host);
  if (!ip) return false;
  IpAddr a = ip->unmapped();
  if (a.isLoopback() || a.isLinkLocal() || a.isUniqueLocal()) return true;  // fc00::/7
  if (!a.isV4()) return false;
  const std::uint8_t* b = a.data();
  // The mask keeps the upper four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 &
  // 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

void Router::route(const std::string& target, std::unique_ptr<net::Conn> conn) {
  if (!env_.boostOn()) return direct(target, std::move(conn));
  // The list stays alive and unchanged while this connection uses it, whatever a "rules"
  // command stores meanwhile.
  std::shared_ptr<const RuleList> rules = env_.rules();
  const HostRule* rule = rules ? firstMatch(*rules, hostOf(target)) : nullptr;
  // Asked before the private test, so a rule can send even a LAN host over a link; a rule whose
  // way returns false falls through to the usual choice.
  if (rule != nullptr && byRule(*rule, target, conn)) return;
  if (privateTarget(target, env_.testMode())) return direct(target, std::move(conn));
  if (env_.mainMode() && routeMain(target, conn)) return;
  if (bonded(target, conn)) return;
  if (env_.spreadRouteExcept(target, conn, "")) return;
  direct(target, std::move(conn));
}

bool Router::routeMain(const std::string& target, std::unique_ptr<net::Conn>& conn) {
  auto primary = env_.primaryLink();
  if (!primary) return false;
  env_.startRates();
  // Busy is asked last: only when the primary shares the work and the host may move.
  bool takes = env_.activeLinks().size() <= 1 || isSticky(hostOf(target)) || !env_.busy(*primary);
  // With two active links, a busy primary and a host that is not sticky, takes is false and the
  // primary is not dialled; a failed dial goes on to the overflow too.
  if (takes && carryOn(*primary, target, conn)) return true;
  // The overflow: bonded through the tunnels (which in main-link mode run on the other
  // links), else spread without the primary.
  if (bonded(target, conn)) return true;
  return env_.spreadRouteExcept(target, conn, primary->name);
}

void Router::direct(const std::string& target, std::unique_ptr<net::Conn> conn) {
  auto up = env_.dialDirect(target);
  if (!up) {
    conn->close();
    return;
  }
  net::pipeBoth(*conn, **up);
}

bool Router::byRule(const HostRule& rule, const std::string& target,
                    std::unique_ptr<net::Conn>& conn) {
  switch (rule.way.kind) {
    case RuleWay::Kind::kDirect:
      direct(target, std::move(conn));
      // True even when the dial failed: direct has taken conn and closed it, so no other way may
      // follow.
      return true;
    case RuleWay::Kind::kBond:
      return bonded(target, conn);
    case RuleWay::Kind::kLink:
      return overLink(rule.way.link, target, conn);
  }
  return false;
}

bool Router::overLink(const std::string& name, const std::string& target,
                      std::unique_ptr<net::Conn>& conn) {
  for (const LinkInfo& link : env_.activeLinks()) {
    if (link.name == name) return carryOn(link, target, conn);
  }
  return false;
}

bool Router::carryOn(const LinkInfo& link, const std::string& target,
                     std::unique_ptr<net::Conn>& conn) {
  auto up = env_.dialOn(link, target);
  // Nothing here has touched conn yet, so the caller can still try another way.
  if (!up) return false;
  CountConn counted(std::move(*up), env_.ctrFor(link.name));
  net::pipeBoth(*conn, counted);
  return true;
}

bool Router::bonded(const std::string& target, std::unique_ptr<net::Conn>& conn) {
  return env_.tunnelCount() >= 1 && env_.openStream(target, std::move(conn)).has_value();
}

}  // namespace lumacord::core
