// Runs each command of the control channel by its row of the table. Every subsystem adds the
// handlers of its own commands; the core only builds the dispatcher and feeds it.
#pragma once

#include <array>
#include <functional>

#include "control/command.h"

namespace lumacord::control {

class Dispatcher {
 public:
  using Handler = std::function<void(const Command&)>;

  // Sets the handler of one command, replacing an earlier one. Not safe to call while
  // another task dispatches: handlers are added before the first command is read.
  void on(CommandId id, Handler handler);
  // Runs the command's handler in the calling task; a command without handler does nothing.
  // Safe to call from several tasks at once.
  void dispatch(const Command& cmd) const;
  bool handles(CommandId id) const;

 private:
  std::array<Handler, kCommandCount> handlers_;  // by CommandId
};

}  // namespace lumacord::control
