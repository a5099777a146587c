#include "core/speed/core_speed.h"

#include "control/mode.h"
#include "core/speed/auto_tester.h"
#include "core/speed/bonded_test.h"
#include "core/speed/direct_test.h"

namespace lumacord::core {

CoreSpeed::CoreSpeed(Deps deps)
    : d_(std::move(deps)),
      service_(speedServiceFromEnv()),
      runner_({d_.out, d_.results, d_.clock, [this] { return useBonded(); },
               [this] { return bonded(); }, [this] { return direct(); }}) {}

CoreSpeed::~CoreSpeed() {
  stop_.fire();
  if (tester_.joinable()) tester_.join();
}

void CoreSpeed::startAutoTester() {
  tester_ = std::thread([this] {
    autoTester(
        {d_.clock, &runner_, d_.results,
         [this] { return d_.settings->read([](const Config& c) { return c.server != nullptr; }); },
         [this] { return d_.session()->Stats(); }, [this] { return d_.links->activeLinks(); },
         &stop_});
  });
}

void CoreSpeed::addCommands(control::Dispatcher& d) {
  d.on(control::CommandId::kSpeedtest, [this](const control::Command&) { speedTest(); });
}

bool CoreSpeed::useBonded() const {
  if (d_.session()->TunnelCount() == 0) return false;
  return d_.settings->read(
      [](const Config& c) { return control::modeFromConfig(c.mode) == control::Mode::kBond; });
}

TestResult CoreSpeed::bonded() {
  BondedOptions opts;
  opts.clock = d_.clock;
  return bondedTest({d_.session(), d_.linkList}, opts, *d_.out);
}

TestResult CoreSpeed::direct() {
  DirectOptions opts;
  opts.service = service_;
  opts.phase.clock = d_.clock;
  return directTest(directEntries(d_.start->testMode(), d_.links->activeLinks()), opts, *d_.out);
}

}  // namespace lumacord::core
