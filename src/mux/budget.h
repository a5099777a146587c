// Limits a session keeps towards a peer that may be hostile: counts of streams and dials that
// several sessions can share, and the remembered ids of ended streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "util/clock.h"
#include "util/slot_budget.h"

namespace lumacord::mux {

// Streams of every session that holds it (the relay's whole process): a stream takes one
// from its first frame until it has ended and its dial, if any, has returned.
using StreamBudget = SlotBudget;
// Dials of stream targets under way in every session that holds it (the relay's process),
// each counted until the dial has returned.
using DialBudget = SlotBudget;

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
