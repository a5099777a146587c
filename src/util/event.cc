#include "util/event.h"

#include <algorithm>

namespace lumacord {

void Notifier::poke() {
  std::lock_guard lock(mu_);
  poked_ = true;
  cv_.notify_all();
}

bool Notifier::waitUntil(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  if (deadline == kForever) {
    cv_.wait(lock, [&] { return poked_; });
  } else if (!cv_.wait_until(lock, deadline, [&] { return poked_; })) {
    return false;
  }
  poked_ = false;
  return true;
}

Event::Event() : state_(std::make_unique<State>()) {}

void Event::fire() {
  std::lock_guard lock(state_->mu);
  if (state_->fired.exchange(true, std::memory_order_acq_rel)) return;
  state_->cv.notify_all();
  // Lock order: event mutex, then notifier mutex. Notifier waiters read `fired` without
  // taking the event mutex, so they never take the two in the other order.
  for (Notifier* n : state_->subscribers) n->poke();
}

bool Event::waitUntil(SteadyTime deadline) const {
  if (fired()) return true;
  std::unique_lock lock(state_->mu);
  auto done = [&] { return state_->fired.load(std::memory_order_acquire); };
  if (deadline == kForever) {
    state_->cv.wait(lock, done);
    return true;
  }
  return state_->cv.wait_until(lock, deadline, done);
}

void Event::subscribe(Notifier* n) const {
  std::lock_guard lock(state_->mu);
  state_->subscribers.push_back(n);
  if (fired()) n->poke();
}

void Event::unsubscribe(Notifier* n) const {
  std::lock_guard lock(state_->mu);
  auto& s = state_->subscribers;
  s.erase(std::remove(s.begin(), s.end(), n), s.end());
}

int Event::waitEither(const Event& a, const Event& b, SteadyTime deadline) {
  auto which = [&]() { return a.fired() ? 0 : b.fired() ? 1 : -1; };
  if (int w = which(); w >= 0) return w;
  Notifier n;
  a.subscribe(&n);
  b.subscribe(&n);
  int w = which();
  while (w < 0 && n.waitUntil(deadline)) w = which();
  if (w < 0) w = which();  // one may have fired right at the deadline
  a.unsubscribe(&n);
  b.unsubscribe(&n);
  return w;
}

}  // namespace lumacord
