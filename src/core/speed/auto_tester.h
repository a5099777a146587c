// The automatic tester: tests whenever the set of links in use has changed and settled, not
// more often than every 25 s while a link has no usable result, else every 120 s.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/links/link_info.h"
#include "core/speed/runner.h"
#include "core/state/result_store.h"
#include "mux/tunnel.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::core {

struct AutoTiming {
  Clock::Duration firstWait = std::chrono::seconds(4);  // before the first look
  Clock::Duration round = std::chrono::seconds(2);      // pause after each look
  // A configured server gets this long after the last change of the key for its tunnels to
  // come up before a direct key is taken.
  Clock::Duration serverGrace = std::chrono::seconds(20);
  Clock::Duration settle = std::chrono::seconds(6);  // a key must be older than this
  // Least time between the starts of two automatic tests.
  Clock::Duration spacingUnmeasured = std::chrono::seconds(25);  // some link lacks a result
  Clock::Duration spacing = std::chrono::seconds(120);
};

// Each link of the tunnels once, in the order of the statistics (sorted by tunnel name).
std::vector<std::string> bondedNames(const std::vector<mux::TunnelStat>& stats);

// "b:" and the bonded names joined by "," when a server is configured and a tunnel exists;
// otherwise "d:" and the active links' names.
std::string linkSetKey(bool serverConfigured, const std::vector<mux::TunnelStat>& stats,
                       const std::vector<LinkInfo>& active);

// Whether some active link has no stored result, or one whose "down" and "up" are both 0 or
// below.
bool someLinkUnmeasured(const std::vector<LinkInfo>& active, const ResultStore& results);

// The tester's memory and its decision, on given times (pure; no clock).
class AutoSchedule {
 public:
  // start: when the tester took up its work; the current key is empty since then.
  AutoSchedule(const AutoTiming& timing, SteadyTime start) : timing_(timing), keySince_(start) {}

  // One look at `now`. Updates the current key (a direct key during a configured server's
  // grace keeps the current one) and returns the key to test now, or nullopt.
  std::optional<std::string> look(bool serverConfigured, const std::string& key,
                                  bool someUnmeasured, SteadyTime now);
  // Records an automatic test of `key` that started (or was refused) at `at`.
  void tested(const std::string& key, SteadyTime at);

  const std::string& currentKey() const { return key_; }

 private:
  const AutoTiming timing_;
  std::string key_;                   // the current key
  SteadyTime keySince_;               // when it last changed
  std::string lastKey_;               // the key of the last automatic test
  std::optional<SteadyTime> lastAt_;  // when that test started; none before the first
};

struct AutoDeps {
  Clock* clock;
  SpeedRunner* runner;
  const ResultStore* results;
  std::function<bool()> serverConfigured;  // read under the settings lock
  std::function<std::vector<mux::TunnelStat>()> stats;
  std::function<std::vector<LinkInfo>()> activeLinks;
  // Ends the loop (tests); null: it runs for the life of the process.
  const Event* stop = nullptr;
};

// The tester's task: waits firstWait, then looks every round and runs due tests with
// "auto" true in its own task (its loop is blocked meanwhile).
void autoTester(const AutoDeps& deps, const AutoTiming& timing = {});

}  // namespace lumacord::core
