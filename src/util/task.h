// Tasks are threads. Process-lifetime and per-connection tasks are detached: nothing joins
// them, and ending the process ends them.
#pragma once

#include <functional>
#include <string_view>

namespace lumacord {

// Starts fn on a new detached thread. `name` says what the task is, for readers of the call.
void startTask(std::string_view name, std::function<void()> fn);

// Makes a write to a closed socket or pipe return an error instead of killing the process.
// Every program calls this first thing in main().
void ignoreSigpipe();

}  // namespace lumacord
