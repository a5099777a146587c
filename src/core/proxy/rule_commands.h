// The "rules" command: replaces the whole ordered list of rules per host, or, when any rule
// is bad, stores nothing and says which rule and why.
#pragma once

#include <functional>

#include "control/command.h"
#include "control/dispatcher.h"
#include "core/state/event_writer.h"
#include "core/state/host_rule.h"
#include "core/state/settings.h"

namespace lumacord::core {

struct RuleCommandDeps {
  Settings* settings;               // "rules" replaces its rules
  EventWriter* events;              // the "rules" answer
  std::function<void()> emitState;  // after the rules were replaced
};

// Adds the handler of "rules". Every pointer of deps outlives d's use.
void addRuleCommands(control::Dispatcher& d, RuleCommandDeps deps);

// The rules a "rules" command gives, checked, or the German error naming the bad rule.
[[nodiscard]] Result<RuleList> rulesFromCommand(const control::Command& cmd);

}  // namespace lumacord::core
