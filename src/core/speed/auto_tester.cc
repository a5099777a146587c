/*
 * Decides when a speed test is due and runs it. Each round the loop boils the links in use down to
 * a key, AutoSchedule compares it with the current and the last tested key, and a due test is run
 * and then recorded through tested. The schedule has no lock, since only the loop's task uses it,
 * and it gets every time as an argument.
 */
#include "core/speed/auto_tester.h"

#include <algorithm>

#include "core/speed/bonded_test.h"

namespace lumacord::core {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> bondedNames(const std::vector<mux::TunnelStat>& stats) {
  std::vector<std::string> names;
  for (const auto& t : stats) {
    std::string link(linkOfTunnel(t.Name));
    if (std::find(names.begin(), names.end(), link) == names.end()) names.push_back(link);
  }
  return names;
}

std::string linkSetKey(bool serverConfigured, const std::vector<mux::TunnelStat>& stats,
                       const std::vector<LinkInfo>& active) {
  // The prefix keeps the same links apart by use: "b:eth0,wlan0" and "d:eth0,wlan0" are different
  // keys, so going from direct to bonded counts as a change.
  if (serverConfigured && !stats.empty()) return "b:" + joined(bondedNames(stats));
  std::vector<std::string> names;
  for (const auto& l : active) names.push_back(l.name);
  return "d:" + joined(names);
}

bool someLinkUnmeasured(const std::vector<LinkInfo>& active, const ResultStore& results) {
  return std::any_of(active.begin(), active.end(), [&](const LinkInfo& l) {
    auto r = results.lastFor(l.name);
    return !r || (r->down <= 0 && r->up <= 0);
  });
}

std::optional<std::string> AutoSchedule::look(bool serverConfigured, const std::string& key,
                                              bool someUnmeasured, SteadyTime now) {
  std::string k = key;
  // Within the grace a direct key is swapped for the current one, so no change is seen. At the
  // start that is the empty key: with a server configured, a direct key is taken from 20 s on and
  // must then still settle for more than 6 s.
  if (k.starts_with("d:") && serverConfigured && now - keySince_ < timing_.serverGrace) k = key_;
  if (k != key_) {
    key_ = k;
    keySince_ = now;
  }
  const Clock::Duration spacing = someUnmeasured ? timing_.spacingUnmeasured : timing_.spacing;
  // An unchanged set is not tested twice. A set that changes and returns to the last tested key
  // before another test ran is not due either.
  if (key_.empty() || key_ == lastKey_ || now - keySince_ <= timing_.settle) return std::nullopt;
  // Nothing is lost by waiting: the key stays current, so a later look returns it once the spacing
  // has passed.
  if (lastAt_ && now - *lastAt_ <= spacing) return std::nullopt;
  return key_;
}

void AutoSchedule::tested(const std::string& key, SteadyTime at) {
  lastKey_ = key;
  lastAt_ = at;
}

void autoTester(const AutoDeps& deps, const AutoTiming& timing) {
  Clock& clock = *deps.clock;
  // A false return means the stop event ended the wait.
  if (!clock.sleepFor(timing.firstWait, deps.stop)) return;
  AutoSchedule schedule(timing, clock.now());
  for (;;) {
    bool server = deps.serverConfigured();
    std::vector<LinkInfo> active = deps.activeLinks();
    std::string key = linkSetKey(server, deps.stats(), active);
    bool unmeasured = someLinkUnmeasured(active, *deps.results);
    if (auto due = schedule.look(server, key, unmeasured, clock.now())) {
      // Taken before the test, which blocks this loop, so that the spacing runs from start to
      // start.
      SteadyTime at = clock.now();
      // Recorded also when refused because a test was already running: that test measures
      // the links in use now.
      deps.runner->speedTest(true);
      schedule.tested(*due, at);
    }
    if (!clock.sleepFor(timing.round, deps.stop)) return;
  }
}

}  // namespace lumacord::core
