/*
 * Turns three termination signals into one callback; the handler captures this, so the object must
 * outlive it.
 */
#include "core/app/shutdown_signals.h"

#include <signal.h>

#include "util/signals.h"

namespace lumacord::core {

void ShutdownSignals::start() {
  (void)notifySignals({SIGTERM, SIGINT, SIGHUP}, [this](int) { shutdown_(); });
}

}  // namespace lumacord::core
