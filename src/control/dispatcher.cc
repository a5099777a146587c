/*
 * Stores handlers in a fixed array indexed by command id, so dispatch needs no lookup by name; an
 * empty std::function marks an unhandled command.
 */
#include "control/dispatcher.h"

#include <utility>

namespace lumacord::control {

void Dispatcher::on(CommandId id, Handler handler) {
  handlers_[static_cast<size_t>(id)] = std::move(handler);
}

void Dispatcher::dispatch(const Command& cmd) const {
  if (const Handler& h = handlers_[static_cast<size_t>(cmd.id())]) h(cmd);
}

bool Dispatcher::handles(CommandId id) const {
  return static_cast<bool>(handlers_[static_cast<size_t>(id)]);
}

}  // namespace lumacord::control
