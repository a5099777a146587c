// Signal notification: signals handed to a task as ordinary calls, outside the handler.
#pragma once

#include <functional>
#include <initializer_list>

#include "util/error.h"

namespace lumacord {

// Installs handlers for `signals` and starts a task that calls fn(signal) for each arrival,
// one call at a time, in arrival order. Until this call the signals keep their earlier
// disposition (usually the default: the process ends). Arrivals while fn runs wait in a
// pipe; if thousands pile up, further ones are dropped. Handlers restart interrupted system
// calls. At most one call per process: the handler needs process-wide state.
[[nodiscard]] Status notifySignals(std::initializer_list<int> signals, std::function<void(int)> fn);

}  // namespace lumacord
