// The commands that change or show the links: "mode" (main-link or bonded mode), "link"
// (switch one link on or off), "primary" (the user's main line, empty for automatic; answered
// by "state") and "diag" (the interfaces as scanned).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/dispatcher.h"
#include "core/links/links.h"
#include "core/state/event_writer.h"
#include "core/state/settings.h"
#include "core/state/start_values.h"
#include "core/state/wake_signal.h"

namespace lumacord::core {

struct LinkCommandDeps {
  Settings* settings;               // "mode", "link" and "primary" change it
  WakeSignal* linkWake;             // woken after each change, so the link manager follows it
  const Links* links;               // "diag" scans through it
  const StartValues* start;         // no scan in test mode
  EventWriter* events;              // "diag"
  std::function<void()> emitState;  // after "mode" and "primary"
};

// Adds the handlers of "mode", "link" and "diag". Every pointer of deps outlives d's use.
void addLinkCommands(control::Dispatcher& d, LinkCommandDeps deps);

// The link list after the "link" command: every entry other than name, in order, then name
// itself when the link is switched off. Duplicates of name are dropped.
std::vector<std::string> switchLink(const std::vector<std::string>& off, const std::string& name,
                                    bool on);

}  // namespace lumacord::core
