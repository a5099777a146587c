// The direct ping of links: a timed connect over each link, made in the background at most
// every 3 s per link, whose last result the statistics show for links without a tunnel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/links/link_info.h"
#include "util/clock.h"

namespace lumacord::core {

// Nanoseconds as the statistics show them: milliseconds to whole microseconds (the
// microseconds truncated).
double toMillis(std::chrono::nanoseconds d);

class DirectPing {
 public:
  // The connect time over the link; 0 or less when the probe failed (0 also in test mode).
  // May take as long as the probe's timeout.
  using Probe = std::function<std::chrono::nanoseconds(const LinkInfo& link)>;

  static constexpr auto kSpacing = std::chrono::seconds(3);

  DirectPing(Probe probe, Clock& clock) : probe_(std::move(probe)), clock_(clock) {}
  // Waits until every probe started by this object has ended (at most the probe's timeout).
  ~DirectPing();
  DirectPing(const DirectPing&) = delete;
  DirectPing& operator=(const DirectPing&) = delete;

  // The link's last probe result in milliseconds: -1 when it failed, 0 before the first probe
  // has ended. Starts a probe in a task of its own when the link's last one started more than
  // kSpacing ago (or never); its result is seen from a later call on. Never waits for a probe.
  double get(const LinkInfo& link);

 private:
  void probe(const LinkInfo& link);

  const Probe probe_;
  Clock& clock_;

  std::mutex mu_;                             // pingMu: guards the fields below
  std::map<std::string, double> pingMs_;      // link name -> last result
  std::map<std::string, SteadyTime> pingAt_;  // link name -> start of its last probe
  int running_ = 0;                           // probe tasks that have not ended
  std::condition_variable idle_;              // signalled when running_ drops to 0
};

}  // namespace lumacord::core
