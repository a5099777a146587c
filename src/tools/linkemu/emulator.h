// The link emulator: one emulated link per test link, all forwarding to one upstream (the
// relay), and a schedule of actions on them (a link lost, blackholed, paused, restored) with
// the cycles of flapping links.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/linkemu/emulated_link.h"
#include "tools/linkemu/link_params.h"
#include "util/event.h"

namespace lumacord::linkemu {

struct EmulatorOptions {
  std::vector<LinkParams> links;
  std::string upstream;  // where links without their own "to" forward
  std::vector<ScheduledAction> schedule;
  // Told about every scheduled action (flapping included) once it has been applied; from the
  // schedule's task.
  std::function<void(const ScheduledAction&)> onScheduled;
};

class LinkEmulator {
 public:
  // Starts every link (each listening at once) and the schedule, whose times count from now.
  [[nodiscard]] static Result<std::unique_ptr<LinkEmulator>> start(EmulatorOptions opts);
  // Stops the schedule and every link.
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // In the order given.
  const std::vector<std::unique_ptr<EmulatedLink>>& links() const { return links_; }
  // nullptr when there is no such link.
  EmulatedLink* find(std::string_view name) const;
  // Applies an action now (`duration`: of a pause). Fails for an unknown link.
  [[nodiscard]] Status apply(std::string_view link, LinkAction action,
                             std::chrono::nanoseconds duration = {});

  SteadyTime started() const { return started_; }

 private:
  LinkEmulator() = default;
  void runSchedule(std::vector<ScheduledAction> schedule,
                   std::function<void(const ScheduledAction&)> onScheduled);

  std::vector<std::unique_ptr<EmulatedLink>> links_;  // constant after start()
  SteadyTime started_;
  Event stop_;
  std::thread schedule_;
};

}  // namespace lumacord::linkemu
