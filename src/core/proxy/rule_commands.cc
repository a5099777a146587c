/*
 * Turns a "rules" command into a checked list and swaps it into the settings in one step. The
 * order is parse, store, answer, then announce the new state; a parse error ends it after the
 * answer, before the settings are touched.
 */
#include "core/proxy/rule_commands.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "control/events.h"

namespace lumacord::core {
namespace {

void setRules(const RuleCommandDeps& d, const control::Command& cmd) {
  Result<RuleList> rules = rulesFromCommand(cmd);
  if (!rules) {
    d.events->emit(nlohmann::ordered_json{
        {"ev", control::ev::kRules}, {"ok", false}, {"error", rules.error().text}});
    return;
  }
  // A new list, never the old one changed: connections that took the old one keep it.
  auto list = std::make_shared<const RuleList>(std::move(*rules));
  d.settings->update([&](Config& c) { c.rules = std::move(list); });
  d.events->emit(nlohmann::ordered_json{{"ev", control::ev::kRules}, {"ok", true}});
  // Comes after the update, so the announced state can already show the new list. The test matters
  // because calling an empty std::function throws.
  if (d.emitState) d.emitState();
}

}  // namespace

Result<RuleList> rulesFromCommand(const control::Command& cmd) {
  const auto& items = cmd.list("rules");
  if (!items) return fail("Die Regeln fehlen: \"rules\" muss eine Liste sein");
  std::vector<RuleText> texts;
  texts.reserve(items->size());
  for (const control::Command::Item& item : *items) {
    // An entry is added even when "host" or "way" is missing, so positions match the command's
    // list and parseRules judges the gap.
    RuleText& t = texts.emplace_back();
    if (auto it = item.find("host"); it != item.end()) t.host = it->second;
    if (auto it = item.find("way"); it != item.end()) t.way = it->second;
  }
  return parseRules(texts);
}

void addRuleCommands(control::Dispatcher& d, RuleCommandDeps deps) {
  auto shared = std::make_shared<const RuleCommandDeps>(std::move(deps));
  d.on(control::CommandId::kRules, [shared](const control::Command& c) { setRules(*shared, c); });
}

}  // namespace lumacord::core
