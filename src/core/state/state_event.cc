#include "core/state/state_event.h"

#include <nlohmann/json.hpp>
#include <string>

#include "control/events.h"
#include "control/mode.h"

namespace lumacord::core {

nlohmann::ordered_json stateEvent(const Config& cfg, std::int64_t proxyPort) {
  using nlohmann::ordered_json;
  ordered_json ev{
      {"ev", control::ev::kState},
      {"version", kVersion},
      {"boost", cfg.boost},
      {"port", proxyPort},
      {"off", cfg.off.empty() ? ordered_json(nullptr) : ordered_json(cfg.off)},
      {"launched", cfg.launched},
      {"pmode", std::string(control::stateSpelling(control::modeFromConfig(cfg.mode)))},
      {"primary", cfg.primary},         // the user's main line; empty: chosen automatically
      {"roles", rolesJson(cfg.roles)},  // links without an entry are normal
      {"rules", rulesJson(cfg.rules)},  // the rules per host, in order; [] for none
  };
  if (cfg.server) {
    ordered_json server{{"host", cfg.server->host}};
    if (cfg.server->hetzner) {
      server["hetzner"] = hetznerJson(*cfg.server->hetzner);
      // Servers built by this core's current provisioning carry build "2".
      server["outdated"] = cfg.server->build != "2";
    }
    ev["server"] = std::move(server);
  }
  return ev;
}

}  // namespace lumacord::core
