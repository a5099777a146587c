#include "core/links/link_commands.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "control/mode.h"

namespace lumacord::core {
namespace {

void setMode(const LinkCommandDeps& d, const control::Command& cmd) {
  control::Mode mode = control::modeFromCommand(cmd.text("mode"));
  d.settings->update([&](Config& c) { c.mode = std::string(control::configSpelling(mode)); });
  d.linkWake->send();
  d.emitState();
}

void setLink(const LinkCommandDeps& d, const control::Command& cmd) {
  const std::string& name = cmd.text("name");
  bool on = cmd.flag("on");
  d.settings->update([&](Config& c) { c.off = switchLink(c.off, name, on); });
  d.linkWake->send();
}

// The user's main line; empty: chosen automatically. A name that is not among the links now
// is kept as well (a phone that is unplugged at the moment): it counts once it is back.
void setPrimary(const LinkCommandDeps& d, const control::Command& cmd) {
  const std::string& name = cmd.text("name");
  d.settings->update([&](Config& c) { c.primary = name; });
  d.linkWake->send();
  d.emitState();
}

void emitDiag(const LinkCommandDeps& d) {
  nlohmann::ordered_json ifaces = nullptr;  // no scan in test mode
  if (!d.start->testMode()) {
    ifaces = nlohmann::ordered_json::array();
    for (const auto& iface : d.links->scanIfaces().diags) ifaces.push_back(toJson(iface));
  }
  d.events->emit(nlohmann::ordered_json{{"ev", control::ev::kDiag}, {"ifaces", std::move(ifaces)}});
}

}  // namespace

void addLinkCommands(control::Dispatcher& d, LinkCommandDeps deps) {
  // Shared by the handlers; the dispatcher keeps it alive.
  auto shared = std::make_shared<const LinkCommandDeps>(std::move(deps));
  d.on(control::CommandId::kMode, [shared](const control::Command& c) { setMode(*shared, c); });
  d.on(control::CommandId::kLink, [shared](const control::Command& c) { setLink(*shared, c); });
  d.on(control::CommandId::kPrimary,
       [shared](const control::Command& c) { setPrimary(*shared, c); });
  d.on(control::CommandId::kDiag, [shared](const control::Command&) { emitDiag(*shared); });
}

std::vector<std::string> switchLink(const std::vector<std::string>& off, const std::string& name,
                                    bool on) {
  std::vector<std::string> out;
  std::copy_if(off.begin(), off.end(), std::back_inserter(out),
               [&](const std::string& n) { return n != name; });
  if (!on) out.push_back(name);
  return out;
}

}  // namespace lumacord::core
