// Limits a session keeps towards a peer that may be hostile: a count of streams that several
// sessions can share, and the remembered ids of ended streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "util/clock.h"

namespace lumacord::mux {

// A number of streams shared by every session that holds it (the relay's whole process).
// Thread-safe; take() and give() never block.
class StreamBudget {
 public:
  explicit StreamBudget(int limit) : limit_(limit) {}
  // Takes one stream; false when all are taken.
  [[nodiscard]] bool take() {
    int n = used_.load(std::memory_order_relaxed);
    do {
      if (n >= limit_) return false;
    } while (!used_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  // Returns one stream taken before.
  void give() { used_.fetch_sub(1, std::memory_order_relaxed); }
  int used() const { return used_.load(std::memory_order_relaxed); }
  int limit() const { return limit_; }

 private:
  const int limit_;
  std::atomic<int> used_{0};
};

// Ids of ended streams with the time they ended, so that a late or retransmitted open frame
// does not start them again. Holds at most `cap` ids: the oldest goes first. Not synchronised.
class ClosedIds {
 public:
  explicit ClosedIds(std::size_t cap) : cap_(cap) {}

  void insert(std::uint32_t id, SteadyTime now) {
    auto [it, fresh] = at_.insert_or_assign(id, now);
    if (fresh) order_.push_back(id);
    while (order_.size() > cap_) {
      at_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(std::uint32_t id) const { return at_.contains(id); }
  // Forgets ids that ended more than `age` before now.
  void expire(SteadyTime now, std::chrono::nanoseconds age) {
    while (!order_.empty()) {
      auto it = at_.find(order_.front());
      if (it != at_.end() && now - it->second <= age) break;
      if (it != at_.end()) at_.erase(it);
      order_.pop_front();
    }
  }
  std::size_t size() const { return at_.size(); }

 private:
  const std::size_t cap_;
  std::unordered_map<std::uint32_t, SteadyTime> at_;
  std::deque<std::uint32_t> order_;  // ids in the order they were first inserted
};

}  // namespace lumacord::mux
