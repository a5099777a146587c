#include "core/state/wake_signal.h"

namespace lumacord::core {

WakeSignal::WakeSignal() : current_(std::make_shared<Event>()) {}

void WakeSignal::send() {
  std::lock_guard lock(mu_);
  current_->fire();  // a second fire does nothing: the pending wake-up absorbs it
}

bool WakeSignal::take() {
  std::lock_guard lock(mu_);
  if (!current_->fired()) return false;
  current_ = std::make_shared<Event>();
  return true;
}

std::shared_ptr<const Event> WakeSignal::armed() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace lumacord::core
