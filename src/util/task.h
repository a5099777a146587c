// Tasks are threads. Process-lifetime and per-connection tasks are detached: nothing joins
// them, and ending the process ends them.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace lumacord {

// Starts fn on a new detached thread. `name` says what the task is, for readers of the call.
void startTask(std::string_view name, std::function<void()> fn);

// Waits at most `limit` until every task started so far has returned and released what it
// captured; true when none is left. For the end of a test process: the leak checker must not
// see what tasks that are still winding down hold.
bool tasksIdle(std::chrono::milliseconds limit);

// Makes a write to a closed socket or pipe return an error instead of killing the process.
// Every program calls this first thing in main().
void ignoreSigpipe();

}  // namespace lumacord
