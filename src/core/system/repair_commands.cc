/*
 * Connects two dispatcher commands to the system repairs. Each handler runs its repair to the end
 * before report() emits the outcome, so the event comes only after the repair has returned, and a
 * failed repair is answered the same way with "ok" false.
 */
#include "core/system/repair_commands.h"

#include <nlohmann/json.hpp>

#include "control/events.h"

namespace lumacord::core {
namespace {

void report(EventWriter& events, std::string_view ev, const platform::RepairResult& r) {
  events.emit(nlohmann::json{{"ev", ev}, {"ok", r.ok}, {"msg", r.msg}});
}

}  // namespace

void addRepairCommands(control::Dispatcher& d, platform::PhoneRepair& phone,
                       platform::OrderRepair& order, EventWriter& events) {
  using control::Command;
  using control::CommandId;
  d.on(CommandId::kFixphone, [&phone, &events](const Command&) {
    report(events, control::ev::kFixphone, phone.fixPhone());
  });
  d.on(CommandId::kFixorder, [&order, &events](const Command&) {
    report(events, control::ev::kFixorder, order.fixOrder());
  });
}

}  // namespace lumacord::core
