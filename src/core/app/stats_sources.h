// What the statistics read of the running core: the link manager's links and runs, the
// settings, the session and spread mode's table.
#pragma once

#include <memory>

#include "core/links/link_roles.h"
#include "core/proxy/spread.h"
#include "core/state/settings.h"
#include "core/status/stats_loop.h"
#include "core/uplink/link_manager.h"
#include "mux/session.h"

namespace lumacord::core {

class CoreStatsSources final : public StatsSources {
 public:
  // Every reference must outlive this object; session is the core's, set during start-up
  // before the statistics loop starts.
  CoreStatsSources(const LinkManager& manager, Settings& settings,
                   const std::shared_ptr<mux::Session>& session, Spread& spread,
                   const LinkRoles& roles)
      : manager_(manager), settings_(settings), session_(session), spread_(spread), roles_(roles) {}

  PublishedLinks published() override;
  StatsSettings settings() override;
  std::vector<mux::TunnelStat> tunnels() override { return session_->Stats(); }
  std::int64_t streams() override { return session_->StreamCount(); }
  std::map<std::string, std::int64_t> spreadActive() override { return spread_.spreadActive(); }
  std::pair<std::string, std::int64_t> role(const std::string& link) override {
    return {std::string(roleSpelling(roles_.roleOf(link).role)), roles_.monthBytes(link)};
  }

 private:
  const LinkManager& manager_;
  Settings& settings_;
  const std::shared_ptr<mux::Session>& session_;
  Spread& spread_;
  const LinkRoles& roles_;
};

}  // namespace lumacord::core
