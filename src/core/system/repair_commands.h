// The repair commands: "fixphone" and "fixorder", each answered by one event of its name
// with "ok" and the German "msg".
#pragma once

#include "control/dispatcher.h"
#include "core/state/event_writer.h"
#include "platform/repair.h"

namespace lumacord::core {

// Adds both handlers. phone, order and events outlive d's use.
void addRepairCommands(control::Dispatcher& d, platform::PhoneRepair& phone,
                       platform::OrderRepair& order,
                       EventWriter& events);

}  // namespace lumacord::core
