// A wake-up signal with room for one pending wake-up (the link manager's `linkWake`).
#pragma once

#include <memory>
#include <mutex>

#include "util/event.h"

namespace lumacord::core {

// Senders never wait: a send while a wake-up is pending is dropped. The one receiver waits
// on armed() (for example through Clock::sleepUntil, so that tests can use a manual clock)
// and then consumes the wake-up with take().
class WakeSignal {
 public:
  WakeSignal();

  // Makes a wake-up pending unless one already is. Never blocks.
  void send();

  // Consumes the pending wake-up. Returns whether there was one.
  bool take();

  // The event that fires at the next send (already fired while a wake-up is pending). The
  // returned event stays valid for the caller; it is replaced only when take() consumes it.
  std::shared_ptr<const Event> armed() const;

 private:
  mutable std::mutex mu_;           // guards current_
  std::shared_ptr<Event> current_;  // guarded by mu_; fired means "a wake-up is pending"
};

}  // namespace lumacord::core
