// The control channel's reading side: command lines in, each command run by its handler.
#pragma once

#include "control/dispatcher.h"

namespace lumacord::core {

// Reads command lines from fd and runs each valid command in a task of its own by its handler
// in commands, until input ends, reading fails or a line does not fit into the line limit.
// Each line is parsed once here; what is no command of the table is dropped. The caller then
// shuts down. commands must outlive every task started (in the program, the process).
void runCommandLoop(int fd, const control::Dispatcher& commands);

}  // namespace lumacord::core
