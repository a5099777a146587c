// Route choice: every connection that reaches the local proxy is carried direct, over the
// primary link, bonded through the session's tunnels, or spread over one link, in a fixed
// order with fall-backs.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/counters.h"
#include "core/links/link_info.h"
#include "core/state/host_rule.h"
#include "net/conn.h"
#include "util/error.h"

namespace lumacord::core {

inline constexpr auto kDirectDialTimeout = std::chrono::seconds(12);

// Hosts whose connections must keep one public address (banking, payment, log-in): a host is
// sticky when its lower-cased name contains one of these.
inline constexpr std::array<std::string_view, 13> kStickyWords = {
    "bank",   "paypal", "sparkasse", "volksbank", "login",  "auth",   "account",
    "signin", "secure", "revolut",   "sumup",     "elster", "steuer",
};

// Whether the host's lower-cased name contains a sticky word.
bool isSticky(std::string_view host);

// Targets that always go direct: localhost, names ending in ".local" and loopback, private
// and link-local address literals (IPv4-mapped IPv6 counts as IPv4). Names are not resolved.
// In test mode nothing is private.
bool privateTarget(std::string_view target, bool testMode);

// The host part of "host:port"; empty when target is not of that form.
std::string hostOf(std::string_view target);

// What route choice needs from the rest of the core. Every method may be called from many
// connection tasks at once.
class RouteEnv {
 public:
  virtual ~RouteEnv() = default;

  virtual bool boostOn() = 0;
  virtual bool testMode() = 0;
  // The rules per host as of now (read per connection, so a change applies to the next
  // one); null or empty: none. The list is never changed once handed out.
  virtual std::shared_ptr<const RuleList> rules() = 0;
  // Main-link mode: the primary link carries connections itself while it has room.
  virtual bool mainMode() = 0;
  // nullopt without an active link.
  virtual std::optional<LinkInfo> primaryLink() = 0;
  virtual std::vector<LinkInfo> activeLinks() = 0;

  virtual void startRates() = 0;
  virtual bool busy(const LinkInfo& link) = 0;
  virtual std::shared_ptr<ByteCtr> ctrFor(const std::string& name) = 0;

  // A connection to target over the link (in test mode to the link's test address).
  [[nodiscard]] virtual Result<std::unique_ptr<net::Conn>> dialOn(const LinkInfo& link,
                                                                  std::string_view target) = 0;
  // An ordinary connection to target, routed by the system, within kDirectDialTimeout.
  [[nodiscard]] virtual Result<std::unique_ptr<net::Conn>> dialDirect(std::string_view target) = 0;

  // Tunnels up in the bonded session.
  virtual int tunnelCount() = 0;
  // Hands conn to the bonded session as a stream to target. On success the session owns conn
  // (moved from) and closes it; on error conn is left untouched with the caller.
  [[nodiscard]] virtual Status openStream(std::string_view target,
                                          std::unique_ptr<net::Conn>&& conn) = 0;
  // Spread mode: dials target over one link other than `excluded` (empty: none) and carries
  // conn to its end, returning true; returns false without touching conn when no link could
  // be dialled.
  virtual bool spreadRouteExcept(std::string_view target, std::unique_ptr<net::Conn>& conn,
                                 std::string_view excluded) = 0;
};

class Router {
 public:
  // env must outlive the router.
  explicit Router(RouteEnv& env) : env_(env) {}

  // Takes over conn bound for target: returns when it has been handed on (bonded) or carried
  // to its end, and closed. Only the last resort, direct, closes conn on failure; every
  // earlier path that fails leaves it to the next.
  // With the boost on, the first rule whose pattern matches the target's host comes first
  // (before the private-target test, so a rule may send a LAN range over a link): "direct"
  // goes direct as with the boost off; "bond" goes bonded while a tunnel is up, whatever the
  // mode; "link:NAME" is dialled over that link while it is active (listed and switched on).
  // A "bond" or "link" rule that cannot be followed leaves the connection to the mode's
  // order, as without a rule.
  void route(const std::string& target, std::unique_ptr<net::Conn> conn);

  // Main-link mode: the primary link itself unless it is busy (or the only link, or the host
  // sticky), then bonded, then spread over the other links. False (conn untouched) when
  // nothing carried it.
  bool routeMain(const std::string& target, std::unique_ptr<net::Conn>& conn);

  // A plain dial and copy; closes conn when the dial fails.
  void direct(const std::string& target, std::unique_ptr<net::Conn> conn);

 private:
  bool bonded(const std::string& target, std::unique_ptr<net::Conn>& conn);
  // Follows the rule; false (conn untouched) when it cannot.
  bool byRule(const HostRule& rule, const std::string& target, std::unique_ptr<net::Conn>& conn);
  // Dials target over the active link of that name and carries conn, counted for the link;
  // false (conn untouched) when no such link is active or the dial fails.
  bool overLink(const std::string& name, const std::string& target,
                std::unique_ptr<net::Conn>& conn);
  // Dials target over link and carries conn to its end, counted for the link; false (conn
  // untouched) when the dial fails.
  bool carryOn(const LinkInfo& link, const std::string& target, std::unique_ptr<net::Conn>& conn);

  RouteEnv& env_;
};

}  // namespace lumacord::core
