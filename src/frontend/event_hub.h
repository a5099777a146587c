// Fans the core's events out to every connected page, in order, and keeps the latest event
// of each kind a page needs to draw itself, so a page that connects late (or again) sees the
// same picture at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumacord::frontend {

class EventHub;

// One page's stream. Not copyable; owned by the request that serves it.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event line, waiting until `deadline`. nullopt at the deadline (the stream stays
  // open; the caller may send a keep-alive) and once closed() holds.
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline);
  // True after the hub closed the stream: it was shut down, or the page fell so far behind
  // that its queue overflowed (it reconnects and gets the replay).
  bool closed() const;

 private:
  friend class EventHub;
  explicit Subscription(EventHub* hub) : hub_(hub) {}
  EventHub* const hub_;
  // Guarded by hub_->mu_.
  std::deque<std::string> queue_;
  bool closed_ = false;
};

class EventHub {
 public:
  struct Options {
    size_t maxQueued = 512;     // events a slow page may lag behind before it is dropped
    size_t maxSubscribers = 8;  // the oldest stream is closed when one more connects
  };
  EventHub() : EventHub(Options{}) {}
  explicit EventHub(Options opts) : opts_(opts) {}
  ~EventHub();

  // Passes one event line (a compact JSON object with "ev") to every stream and remembers it
  // for replay if it is of a replayed kind. Lines that are not such an object are passed on
  // unchanged and never replayed.
  void publish(std::string_view line);

  // A new stream that starts with the replay: the latest "core", "fatal", "state",
  // "setup", "speed" result, running speed test (its start, then its latest progress) and
  // "stats", in that order.
  std::unique_ptr<Subscription> subscribe();

  // Forgets the replay of what a core that ended had said about a test or a set-up in
  // progress, so a page does not show them as running.
  void forgetRunning();

  // Closes every stream; later subscriptions start closed. A closed stream still hands out
  // what was queued for it before, then reports closed.
  void close();
  // Waits until every stream has ended (its page got what was queued and the stream was
  // released), at most until `deadline`; true when none is left.
  bool waitUnsubscribed(std::chrono::steady_clock::time_point deadline);

  size_t subscribers() const;

 private:
  friend class Subscription;
  void unsubscribe(Subscription* s);
  void pushLocked(Subscription* s, std::string_view line);

  const Options opts_;
  mutable std::mutex mu_;  // guards everything below and every Subscription's queue
  std::condition_variable cv_;
  std::vector<Subscription*> subs_;          // oldest first
  std::map<std::string, std::string> last_;  // replay slot -> latest event line
  bool closed_ = false;
};

// The replay slot of an event ("speed" splits into "speed-done" and "speed-run"), or empty
// when the event is not replayed.
std::string replaySlot(std::string_view ev, std::string_view phase);

}  // namespace lumacord::frontend
