// The one entry to a speed test: one test at a time, bonded or direct, stamped, stored when
// it measured anything, and reported as "speed" events from "start" to "done".
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/links/link_info.h"
#include "core/state/result_store.h"
#include "util/clock.h"

namespace lumacord::core {

class EventWriter;

// What a test is about to do, as its "start" event announces it.
struct TestPlan {
  // The bonded test applies: the session has a tunnel and the settings' mode is "bond"; for
  // an automatic test also that it would not load a link an automatic test leaves out.
  bool bonded = false;
  // The links it loads: for the bonded test those that carry its tunnels' data, for the
  // direct test its entries (an automatic one leaves out the links it must not load).
  std::vector<LinkInfo> links;
};

struct RunnerDeps {
  EventWriter* out;
  ResultStore* results;
  Clock* clock;  // wall time for "at"
  std::function<TestPlan(bool autoRun)> plan;
  std::function<TestResult()> bondedTest;
  // The direct test over the plan's links.
  std::function<TestResult(const std::vector<LinkInfo>& entries)> directTest;
};

// The "start" event: "auto", "bonded" and "links" ({"name", "label"} of each link the test
// loads), so that a page can say that a test begins and where it puts its load.
nlohmann::ordered_json startEvent(bool autoRun, const TestPlan& plan);

// The "done" event: every member of the result's encoding (with "bytes_down" and "bytes_up",
// the data the test moved) with "ev" "speed" and "phase" "done"; a result that measured nothing
// (neither down nor up above 0) is a failure and also carries "error", a German text saying why (it
// is not stored, the last good result stays).
nlohmann::ordered_json doneEvent(const TestResult& r);
// That text for a result that measured nothing.
std::string nothingMeasuredText(const TestResult& r);

class SpeedRunner {
 public:
  explicit SpeedRunner(RunnerDeps deps) : d_(std::move(deps)) {}
  SpeedRunner(const SpeedRunner&) = delete;
  SpeedRunner& operator=(const SpeedRunner&) = delete;

  // Runs one test in the calling task and returns when it is done: the plan, its "start"
  // event, the chosen test, "at" and "auto" stamped, stored when "down" or "up" is above 0, "done"
  // event. While another test runs it returns false at once, without any event.
  bool speedTest(bool autoRun);

 private:
  const RunnerDeps d_;
  std::atomic<bool> running_{false};  // set while a test runs; the only guard between callers
};

}  // namespace lumacord::core
