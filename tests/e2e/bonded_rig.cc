#include "e2e/bonded_rig.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/netns.h"
#include "util/file.h"

namespace lumacord::testing {

using namespace std::chrono_literals;

std::string BondedRig::unavailable() {
  if (!netnsUnavailable().empty()) return netnsUnavailable();
  if (!SimMac::available()) return "the simulated Mac needs mount namespaces (root)";
  return "";
}

std::unique_ptr<BondedRig> BondedRig::start(BondedRigOptions opts) {
  std::unique_ptr<BondedRig> rig(new BondedRig);
  rig->holder_ = namespaceHolder();
  if (!rig->holder_) return nullptr;
  ArgvWrapper inNs = joinNetnsWrap(rig->holder_->pid());
  rig->relay_ = RelayProcess::start({.wrap = inNs});
  if (!rig->relay_) return nullptr;

  std::string testLinks;
  if (!opts.links.empty()) {
    rig->emu_ = LinkEmuProcess::start({rig->relay_->address(), opts.links, {}, inNs});
    if (!rig->emu_) return nullptr;
    for (const auto& params : opts.links) {
      std::string name = params.substr(0, params.find(','));
      testLinks += (testLinks.empty() ? "" : ",") + name + "=" + rig->emu_->address(name);
    }
  }
  for (const auto& name : opts.direct) {
    testLinks += (testLinks.empty() ? "" : ",") + name + "=" + rig->relay_->address();
  }
  rig->expectedTunnels_ = static_cast<int>(opts.links.size() + opts.direct.size()) * opts.perLink;

  const JoinCode& code = rig->relay_->code();
  nlohmann::json cfg = {
      {"server", {{"host", code.host}, {"port", code.port}, {"key", code.key}, {"pin", code.pin}}},
      {"mode", "bond"},
      {"per_link", opts.perLink}};
  const std::string& dir = rig->dir_.path();
  if (!writeFileAtomic(joinPath(dir, "config.json"), cfg.dump(), 0600)) {
    ADD_FAILURE() << "cannot write the core's config.json";
    return nullptr;
  }
  rig->core_ = CoreProcess::start(
      {.dir = dir,
       .testLinks = testLinks,
       .wrap = [mac = &rig->mac_, pid = rig->holder_->pid()](const std::vector<std::string>& argv) {
         return mac->wrapJoining(pid, argv);
       }});
  if (!rig->core_) return nullptr;
  auto state = rig->core_->waitEvent("state");
  if (!state) {
    ADD_FAILURE() << "no first state event: " << rig->core_->errorOutput();
    return nullptr;
  }
  rig->proxy_ = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());
  // The boost on: connections to the proxy are carried, bonded while tunnels are up.
  rig->core_->send(R"({"cmd":"boost","on":true})");
  for (;;) {
    state = rig->core_->waitEvent("state");
    if (!state) {
      ADD_FAILURE() << "the boost did not switch on";
      return nullptr;
    }
    if ((*state)["boost"] == true) break;
  }
  if (!rig->waitTunnels(rig->expectedTunnels_, 30s)) {
    ADD_FAILURE() << "only " << rig->openTunnels() << " of " << rig->expectedTunnels_
                  << " tunnels came up:\n"
                  << rig->relay_->errorOutput();
    return nullptr;
  }
  if (opts.quiet) {
    for (;;) {
      auto speed = rig->core_->waitEvent("speed", 60s);
      if (!speed) {
        ADD_FAILURE() << "the automatic speed test did not run";
        return nullptr;
      }
      if ((*speed)["phase"] == "done") break;
    }
  }
  return rig;
}

BondedRig::~BondedRig() {
  // The core first, so that it does not redial into programs that are going away.
  if (core_) core_->stop();
  core_.reset();
  emu_.reset();
  relay_.reset();
}

int BondedRig::openTunnels() const {
  static const std::regex line(R"(tunnel \S+ (opened from|closed))");
  std::string log = relay_->errorOutput();
  int open = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    open += (*it)[1] == "closed" ? -1 : 1;
  }
  return open;
}

bool BondedRig::waitTunnels(int n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (openTunnels() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool BondedRig::restartRelay() {
  relay_->signal(SIGKILL);
  if (!relay_->waitExit()) return false;
  auto again = RelayProcess::restart(*relay_, joinNetnsWrap(holder_->pid()));
  if (!again) return false;
  relay_ = std::move(again);
  return true;
}

}  // namespace lumacord::testing
