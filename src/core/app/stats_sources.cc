#include "core/app/stats_sources.h"

#include <utility>

namespace lumacord::core {

PublishedLinks CoreStatsSources::published() {
  // The copy is taken under linkMu, each run's error afterwards under the run's own lock.
  auto p = manager_.published();
  PublishedLinks out{std::move(p.linkList), {}};
  for (const auto& [name, run] : p.linkRuns) out.runErrors[name] = run->status().errMsg;
  return out;
}

StatsSettings CoreStatsSources::settings() {
  return settings_.read([](const Config& c) {
    return StatsSettings{c.boost, c.server != nullptr};
  });
}

}  // namespace lumacord::core
