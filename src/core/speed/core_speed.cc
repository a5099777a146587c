/*
 * Chooses between the bonded and the direct test for each run and hands both of them the core's
 * state. The runner calls back into this object for the plan and for the test itself, and the
 * "speedtest" command and the automatic tester's thread share that one runner. Links and tunnel
 * statistics are read afresh for each plan, so a run follows the state at its start.
 */
#include "core/speed/core_speed.h"

#include <algorithm>

#include "control/mode.h"
#include "core/speed/auto_tester.h"
#include "core/speed/bonded_test.h"
#include "core/speed/direct_test.h"

namespace lumacord::core {

// The callbacks hold `this`, so the object must stay at its address. runner_ is built from d_,
// which therefore has to be declared before it.
CoreSpeed::CoreSpeed(Deps deps)
    : d_(std::move(deps)),
      service_(speedServiceFromEnv()),
      runner_({d_.out, d_.results, d_.clock, [this](bool autoRun) { return plan(autoRun); },
               [this] { return bonded(); },
               [this](const std::vector<LinkInfo>& entries) { return direct(entries); }}) {}

// The signal has to come before the join, which would otherwise wait for a loop that was never
// told to end. The thread uses runner_ and stop_, so it must finish before the members are
// destroyed. It is not joinable if the tester was never started.
CoreSpeed::~CoreSpeed() {
  stop_.fire();
  if (tester_.joinable()) tester_.join();
}

// A second call would assign to a joinable std::thread, which terminates the program.
void CoreSpeed::startAutoTester() {
  tester_ = std::thread([this] {
    autoTester(
        {d_.clock, &runner_, d_.results,
         [this] { return d_.settings->read([](const Config& c) { return c.server != nullptr; }); },
         [this] { return d_.session()->Stats(); }, [this] { return autoLinks(); }, &stop_});
  });
}

void CoreSpeed::addCommands(control::Dispatcher& d) {
  d.on(control::CommandId::kSpeedtest, [this](const control::Command&) { speedTest(); });
}

bool CoreSpeed::useBonded(bool autoRun) const {
  if (d_.session()->TunnelCount() == 0) return false;
  if (!d_.settings->read([](const Config& c) {
        return control::modeFromConfig(c.mode) == control::Mode::kBond;
      })) {
    return false;
  }
  // Past this point only automatic runs remain; a manual test uses the bond even over links that
  // autoSkips names.
  if (!autoRun || !d_.autoSkips) return true;
  // Held-back links carry no bonded data; a carrying link the automatic test must leave out
  // (a metered one) would, so the automatic test goes direct over the others instead.
  auto carrying = d_.links->carryingLinks();
  for (const std::string& name : bondedNames(d_.session()->Stats())) {
    bool carries = std::any_of(carrying.begin(), carrying.end(),
                               [&](const LinkInfo& l) { return l.name == name; });
    // If "lte" is metered and carrying, the automatic test goes direct; if "lte" is held back, it
    // does not count and the bond is still used.
    if (carries && d_.autoSkips(name)) return false;
  }
  return true;
}

TestPlan CoreSpeed::plan(bool autoRun) const {
  TestPlan p;
  p.bonded = useBonded(autoRun);
  if (!p.bonded) {
    // A manual run takes the active links unfiltered, an automatic one only those that autoSkips
    // does not name.
    p.links = directEntries(d_.start->testMode(), autoRun ? autoLinks() : d_.links->activeLinks());
    return p;
  }
  // The tunnels' links in the statistics' order; held-back links carry none of the data.
  auto carrying = d_.links->carryingLinks();
  for (const std::string& name : bondedNames(d_.session()->Stats())) {
    auto it = std::find_if(carrying.begin(), carrying.end(),
                           [&](const LinkInfo& l) { return l.name == name; });
    // A tunnel whose link is not carrying is dropped from the plan here, though its tunnel is up.
    if (it != carrying.end()) p.links.push_back(*it);
  }
  return p;
}

std::vector<LinkInfo> CoreSpeed::autoLinks() const {
  auto links = d_.links->activeLinks();
  if (d_.autoSkips) std::erase_if(links, [&](const LinkInfo& l) { return d_.autoSkips(l.name); });
  return links;
}

TestResult CoreSpeed::bonded() {
  // Only the clock is set; durations and deadlines keep the defaults of BondedOptions.
  BondedOptions opts;
  opts.clock = d_.clock;
  return bondedTest({d_.session(), d_.linkList}, opts, *d_.out);
}

TestResult CoreSpeed::direct(const std::vector<LinkInfo>& entries) {
  DirectOptions opts;
  opts.service = service_;
  opts.phase.clock = d_.clock;
  // Captures the links pointer, not `this`: directTest copies the options into its workers, and
  // those can outlast the call.
  opts.tallyFor = [links = d_.links](const std::string& name) { return links->tallyFor(name); };
  return directTest(entries, opts, *d_.out);
}

}  // namespace lumacord::core
