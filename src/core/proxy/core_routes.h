// Route choice wired to the core's own state: the settings, the links and their rates, the
// bonded session and the link-bound dialler.
#pragma once

#include <memory>

#include "core/links/counters.h"
#include "core/links/links.h"
#include "core/proxy/route.h"
#include "core/proxy/spread.h"
#include "core/state/settings.h"
#include "core/state/start_values.h"
#include "mux/session.h"

namespace lumacord::core {

class CoreRoutes final : public RouteEnv {
 public:
  struct Deps {
    const Settings* settings;
    const StartValues* start;
    const Links* links;
    Rates* rates;
    std::shared_ptr<mux::Session> session;  // the one bonded session (client side)
    Spread* spread;                         // the spread-link table
  };
  // Everything in deps must outlive this object.
  explicit CoreRoutes(Deps deps) : d_(std::move(deps)) {}

  bool boostOn() override;
  std::shared_ptr<const RuleList> rules() override;
  bool testMode() override { return d_.start->testMode(); }
  bool mainMode() override { return d_.links->mainMode(); }
  std::optional<LinkInfo> primaryLink() override { return d_.links->primaryLink(); }
  std::vector<LinkInfo> activeLinks() override { return d_.links->activeLinks(); }
  void startRates() override { d_.rates->startRates(); }
  bool busy(const LinkInfo& link) override { return d_.rates->busy(link); }
  std::shared_ptr<ByteCtr> ctrFor(const std::string& name) override {
    return d_.rates->ctrFor(name);
  }
  Result<std::unique_ptr<net::Conn>> dialOn(const LinkInfo& link, std::string_view target) override;
  Result<std::unique_ptr<net::Conn>> dialDirect(std::string_view target) override;
  int tunnelCount() override { return d_.session->TunnelCount(); }
  Status openStream(std::string_view target, std::unique_ptr<net::Conn>&& conn) override {
    return d_.session->OpenStream(target, std::move(conn));
  }
  bool spreadRouteExcept(std::string_view target, std::unique_ptr<net::Conn>& conn,
                         std::string_view excluded) override {
    return d_.spread->spreadRouteExcept(target, conn, excluded);
  }

 private:
  const Deps d_;
};

// A connection to target ("host:port") over the link (dialOn of the links); in test mode to
// the link's test address, whatever the target says. Route choice and spread mode dial this
// way. The connection counts its socket bytes into `tally` when one is given.
[[nodiscard]] Result<std::unique_ptr<net::Conn>> dialLinkTarget(
    const LinkInfo& link, std::string_view target, const StartValues& start,
    std::shared_ptr<net::ByteTally> tally = nullptr);

}  // namespace lumacord::core
