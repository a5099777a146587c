// The speed tests as the core runs them: the runner over the bonded and the direct test on the
// core's state, the "speedtest" command and the automatic tester's task.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "control/dispatcher.h"
#include "core/links/links.h"
#include "core/speed/runner.h"
#include "core/speed/speed_client.h"
#include "core/state/event_writer.h"
#include "core/state/result_store.h"
#include "core/state/settings.h"
#include "core/state/start_values.h"
#include "mux/session.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::core {

class CoreSpeed {
 public:
  struct Deps {
    const StartValues* start;
    const Settings* settings;
    EventWriter* out;
    ResultStore* results;
    const Links* links;
    Clock* clock;
    // The one bonded session; set during start-up, before any test can run.
    std::function<std::shared_ptr<mux::Session>()> session;
    // The link list the link manager publishes (labels of the bonded test's links).
    std::function<std::vector<LinkInfo>()> linkList;
    // Whether an automatic test leaves a link out (link roles: held back, or metered); null:
    // none.
    std::function<bool(const std::string& link)> autoSkips;
  };

  // The speed-test service comes from the environment (LUMACORD_SPEEDTEST_URL,
  // LUMACORD_CA_FILE).
  explicit CoreSpeed(Deps deps);
  // Stops the automatic tester and waits for its task, and for a test it is running.
  ~CoreSpeed();
  CoreSpeed(const CoreSpeed&) = delete;
  CoreSpeed& operator=(const CoreSpeed&) = delete;

  // The "speedtest" command: a manual test in the calling task; dropped while one runs.
  void speedTest() { (void)runner_.speedTest(false); }
  // Adds the handler of "speedtest" (speedTest above); the dispatcher must not outlive this.
  void addCommands(control::Dispatcher& d);

  // Starts the automatic tester's task. Call at most once.
  void startAutoTester();

 private:
  bool useBonded(bool autoRun) const;
  TestPlan plan(bool autoRun) const;
  // The active links an automatic test may load.
  std::vector<LinkInfo> autoLinks() const;
  TestResult bonded();
  TestResult direct(const std::vector<LinkInfo>& entries);

  // Constant after construction.
  const Deps d_;
  const SpeedService service_;

  SpeedRunner runner_;  // guards itself (one test at a time)
  Event stop_;          // ends the automatic tester
  std::thread tester_;
};

}  // namespace lumacord::core
