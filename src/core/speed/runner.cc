/*
 * Wraps a speed test in a "start" and a "done" event and lets one caller at a time through. The
 * plan is fetched first, because both the announcement and the choice of test depend on it. The
 * result is stamped before it is stored and reported, so both carry the same time.
 */
#include "core/speed/runner.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "core/state/event_writer.h"

namespace lumacord::core {

std::string nothingMeasuredText(const TestResult& r) {
  if (r.bonded) return "Die Messung ist fehlgeschlagen: Über den Server kamen keine Daten an.";
  if (r.ping > 0) {
    return "Die Messung ist fehlgeschlagen: Der Messserver antwortet, hat aber über keine "
           "Leitung Daten übertragen.";
  }
  return "Die Messung ist fehlgeschlagen: Der Messserver war über keine Leitung erreichbar.";
}

nlohmann::ordered_json doneEvent(const TestResult& r) {
  nlohmann::ordered_json ev = toJson(r);
  ev["ev"] = control::ev::kSpeed;
  ev["phase"] = "done";
  // The exact opposite of the condition for saving in speedTest; change both together, or a failed
  // result could be stored.
  if (r.down <= 0 && r.up <= 0) ev["error"] = nothingMeasuredText(r);
  return ev;
}

nlohmann::ordered_json startEvent(bool autoRun, const TestPlan& plan) {
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const auto& l : plan.links) links.push_back({{"name", l.name}, {"label", l.label}});
  return {{"ev", control::ev::kSpeed},
          {"phase", "start"},
          {"auto", autoRun},
          {"bonded", plan.bonded},
          {"links", std::move(links)}};
}

bool SpeedRunner::speedTest(bool autoRun) {
  bool idle = false;
  // Test and set are one atomic step, so of two simultaneous callers one gets in. The guard below
  // is built only after success, so a refused caller never clears the running test's flag.
  if (!running_.compare_exchange_strong(idle, true)) return false;
  // Cleared on every way out, a throwing test included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{running_};

  const TestPlan plan = d_.plan(autoRun);
  d_.out->emit(startEvent(autoRun, plan));
  TestResult r = plan.bonded ? d_.bondedTest() : d_.directTest(plan.links);
  r.at =
      std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock->wallNow().time_since_epoch())
          .count();
  r.autoRun = autoRun;
  // A test that measured nothing must not replace an earlier result. A failed write is
  // ignored: the result stays published in memory.
  if (r.down > 0 || r.up > 0) (void)d_.results->saveLast(r);
  d_.out->emit(doneEvent(r));
  return true;
}

}  // namespace lumacord::core
