// A number of slots shared by whoever holds the budget: streams or dials of every session of
// the relay, name lookups of the whole process.
#pragma once

#include <atomic>

namespace lumacord {

// Thread-safe; take() and give() never block.
class SlotBudget {
 public:
  explicit SlotBudget(int limit) : limit_(limit) {}
  // Takes one slot; false when all are taken.
  [[nodiscard]] bool take() {
    int n = used_.load(std::memory_order_relaxed);
    do {
      if (n >= limit_) return false;
    } while (!used_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  // Returns one slot taken before.
  void give() { used_.fetch_sub(1, std::memory_order_relaxed); }
  int used() const { return used_.load(std::memory_order_relaxed); }
  int limit() const { return limit_; }

 private:
  const int limit_;
  std::atomic<int> used_{0};
};

}  // namespace lumacord
