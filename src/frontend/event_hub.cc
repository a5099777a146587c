#include "frontend/event_hub.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "control/events.h"

namespace lumacord::frontend {
namespace {

// Replay order: what the app knows of the core first, then settings, then progress, then
// the latest figures.
// Each slot but the three of "speed" is named as its event. A running test is replayed as
// its start (which says whether it runs by itself, over which links) and its latest progress.
constexpr std::array<std::string_view, 8> kReplayOrder = {
    control::ev::kCore, control::ev::kFatal, control::ev::kState, control::ev::kSetup,
    "speed-done",       "speed-start",       "speed-run",         control::ev::kStats};

}  // namespace

std::string replaySlot(std::string_view ev, std::string_view phase) {
  if (ev == control::ev::kSpeed) {
    return phase == "done" ? "speed-done" : phase == "start" ? "speed-start" : "speed-run";
  }
  for (std::string_view s : kReplayOrder) {
    if (s == ev) return std::string(s);
  }
  return {};
}

Subscription::~Subscription() { hub_->unsubscribe(this); }

std::optional<std::string> Subscription::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(hub_->mu_);
  hub_->cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
  // A stream closed at shutdown still delivers what was queued before (the last "core"
  // event among it); one closed for lagging behind has its queue cleared.
  if (queue_.empty()) return std::nullopt;
  std::string line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}

bool Subscription::closed() const {
  std::lock_guard lock(hub_->mu_);
  return closed_;
}

EventHub::~EventHub() { close(); }

void EventHub::pushLocked(Subscription* s, std::string_view line) {
  if (s->closed_) return;
  if (s->queue_.size() >= opts_.maxQueued) {
    s->closed_ = true;  // too far behind: the page reconnects and starts from the replay
    s->queue_.clear();
    return;
  }
  s->queue_.emplace_back(line);
}

void EventHub::publish(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  std::string slot;
  bool finished = false;
  bool started = false;
  bool coreStarted = false;
  if (j.is_object()) {
    auto ev = j.find("ev");
    auto phase = j.find("phase");
    if (ev != j.end() && ev->is_string()) {
      slot = replaySlot(ev->get_ref<const std::string&>(),
                        phase != j.end() && phase->is_string()
                            ? std::string_view(phase->get_ref<const std::string&>())
                            : std::string_view());
    }
    // A finished test is not in progress any more; a test that starts has no progress yet.
    finished = slot == "speed-done";
    started = slot == "speed-start";
    // A fatal message belongs to the core that sent it; a new core starts without one.
    auto running = j.find("running");
    coreStarted = slot == control::ev::kCore && running != j.end() && *running == true;
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!slot.empty()) last_[slot] = std::string(line);
  if (finished) last_.erase("speed-start");
  if (finished || started) last_.erase("speed-run");
  if (coreStarted) last_.erase("fatal");
  for (Subscription* s : subs_) pushLocked(s, line);
  cv_.notify_all();
}

std::unique_ptr<Subscription> EventHub::subscribe() {
  std::unique_ptr<Subscription> s(new Subscription(this));
  std::lock_guard lock(mu_);
  if (closed_) {
    s->closed_ = true;
    return s;
  }
  if (subs_.size() >= opts_.maxSubscribers) {
    subs_.front()->closed_ = true;
    subs_.erase(subs_.begin());
    cv_.notify_all();
  }
  for (std::string_view slot : kReplayOrder) {
    auto it = last_.find(std::string(slot));
    if (it != last_.end()) s->queue_.push_back(it->second);
  }
  subs_.push_back(s.get());
  return s;
}

void EventHub::forgetRunning() {
  std::lock_guard lock(mu_);
  last_.erase("speed-start");
  last_.erase("speed-run");
  last_.erase("setup");
}

void EventHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Subscription* s : subs_) s->closed_ = true;
  cv_.notify_all();
}

size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void EventHub::unsubscribe(Subscription* s) {
  std::lock_guard lock(mu_);
  std::erase(subs_, s);
  cv_.notify_all();  // for waitUnsubscribed
}

bool EventHub::waitUnsubscribed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return subs_.empty(); });
}

}  // namespace lumacord::frontend
