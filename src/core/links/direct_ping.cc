#include "core/links/direct_ping.h"

#include <system_error>

#include "util/task.h"

namespace lumacord::core {

double toMillis(std::chrono::nanoseconds d) { return static_cast<double>(d.count() / 1000) / 1000; }

DirectPing::~DirectPing() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

double DirectPing::get(const LinkInfo& link) {
  bool start = false;
  double ms = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = pingMs_.find(link.name); it != pingMs_.end()) ms = it->second;
    SteadyTime now = clock_.now();
    auto at = pingAt_.find(link.name);
    if (at == pingAt_.end() || now - at->second > kSpacing) {
      pingAt_[link.name] = now;
      ++running_;
      start = true;
    }
  }
  if (start) {
    try {
      startTask("direct-ping", [this, link] { probe(link); });
    } catch (const std::system_error&) {
      // No thread to be had: this round goes without a probe; the next one tries again.
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }
  }
  return ms;
}

void DirectPing::probe(const LinkInfo& link) {
  std::chrono::nanoseconds took = probe_(link);
  std::lock_guard lock(mu_);
  pingMs_[link.name] = took.count() <= 0 ? -1 : toMillis(took);
  // Notified under the lock: the destructor cannot return (and free mu_) before this task
  // has released it, and the task touches nothing after that.
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace lumacord::core
