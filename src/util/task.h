// Tasks are threads. Process-lifetime and per-connection tasks are detached: nothing joins
// them, and ending the process ends them.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace lumacord {

// Starts fn on a new detached thread. `name` says what the task is, for readers of the call.
// Throws std::system_error when no thread can be had (the process is at its thread or memory
// limit); fn is then destroyed without running.
void startTask(std::string_view name, std::function<void()> fn);

// As startTask, but returns false instead of throwing when no thread can be had. A peer can
// drive a server to its thread limit; callers reset the stream or close the connection that
// needed the task, and the process goes on.
[[nodiscard]] bool tryStartTask(std::string_view name, std::function<void()> fn);

// At most `limit` tasks run at once from now on; a start beyond it fails as if no thread could
// be had. Zero or less: no limit of ours (the system's remains). A server that peers can make
// start tasks sets it below what its service manager allows, so that it fails here, where the
// failure is handled, rather than somewhere a thread is needed to recover.
void setTaskLimit(long limit);
// Tasks started and not yet ended.
long runningTaskCount();

// Waits at most `limit` until every task started so far has returned and released what it
// captured; true when none is left. For the end of a test process: the leak checker must not
// see what tasks that are still winding down hold.
bool tasksIdle(std::chrono::milliseconds limit);

// Makes a write to a closed socket or pipe return an error instead of killing the process.
// Every program calls this first thing in main().
void ignoreSigpipe();

}  // namespace lumacord
