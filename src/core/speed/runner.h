// The one entry to a speed test: one test at a time, bonded or direct, stamped, stored when
// it measured anything, and reported as "speed" events from "start" to "done".
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/state/result_store.h"
#include "util/clock.h"

namespace lumacord::core {

class EventWriter;

struct RunnerDeps {
  EventWriter* out;
  ResultStore* results;
  Clock* clock;  // wall time for "at"
  // Whether the bonded test applies now: the session has a tunnel and the settings' mode is
  // "bond" (read under the settings lock); for an automatic test (true) also that it would
  // not load a link an automatic test leaves out.
  std::function<bool(bool autoRun)> useBonded;
  std::function<TestResult()> bondedTest;
  // The direct test; an automatic one (true) leaves out the links it must not load.
  std::function<TestResult(bool autoRun)> directTest;
};

// The "done" event: every member of the result's encoding with "ev" "speed" and "phase"
// "done"; a result that measured nothing (neither down nor up above 0) is a failure and also
// carries "error", a German text saying why (it is not stored, the last good result stays).
nlohmann::ordered_json doneEvent(const TestResult& r);
// That text for a result that measured nothing.
std::string nothingMeasuredText(const TestResult& r);

class SpeedRunner {
 public:
  explicit SpeedRunner(RunnerDeps deps) : d_(std::move(deps)) {}
  SpeedRunner(const SpeedRunner&) = delete;
  SpeedRunner& operator=(const SpeedRunner&) = delete;

  // Runs one test in the calling task and returns when it is done: "start" event, the
  // chosen test, "at" and "auto" stamped, stored when "down" or "up" is above 0, "done"
  // event. While another test runs it returns false at once, without any event.
  bool speedTest(bool autoRun);

 private:
  const RunnerDeps d_;
  std::atomic<bool> running_{false};  // set while a test runs; the only guard between callers
};

}  // namespace lumacord::core
