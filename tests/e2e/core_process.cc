/*
 * Assembles the command line and environment for lumacord-core, launches it, and turns its output
 * lines into JSON events. onLineLocked appends to events_ while waitEvent reads forward through
 * the same list with cursor_, both under mu_. Waiting therefore consumes events in order, yet
 * events() still returns the full history.
 */
#include "e2e/core_process.h"

#include <gtest/gtest.h>

namespace lumacord::testing {

std::string coreBinary() { return LUMACORD_BUILD_DIR "/bin/lumacord-core"; }

std::map<std::string, std::string> closedEndpoints() {
  // Port 1 on loopback: nothing listens there in a fresh namespace.
  return {
      {"LUMACORD_HETZNER_API", "https://127.0.0.1:1/v1"},
      {"LUMACORD_SPEEDTEST_URL", "https://127.0.0.1:1"},
      {"LUMACORD_RELAY_DOWNLOAD_URL", "https://127.0.0.1:1/relay"},
      {"LUMACORD_PROBE_TARGET", "127.0.0.1:1"},
  };
}

std::unique_ptr<CoreProcess> CoreProcess::start(CoreOptions opts) {
  auto p = std::unique_ptr<CoreProcess>(new CoreProcess());
  if (opts.dir.empty()) {
    p->ownDir_ = std::make_unique<TempDir>();
    opts.dir = p->ownDir_->path() + "/settings";
  }
  p->dir_ = opts.dir;

  Options po;
  po.argv = {coreBinary()};
  if (opts.passDir) {
    po.argv.push_back("-dir");
    po.argv.push_back(opts.dir);
  }
  if (!opts.testLinks.empty()) {
    po.argv.push_back("-test-links");
    po.argv.push_back(opts.testLinks);
  }
  po.argv.insert(po.argv.end(), opts.args.begin(), opts.args.end());
  po.env = cleanEnvironment();
  // Later assignments win: the closed endpoints replace inherited values, and opts.env can
  // override either.
  for (const auto& [k, v] : closedEndpoints()) po.env[k] = v;
  for (const auto& [k, v] : opts.env) po.env[k] = v;
  po.wrap = std::move(opts.wrap);

  std::string error;
  if (!p->startProcess(po, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return p;
}

CoreProcess::~CoreProcess() { endProcess(); }

void CoreProcess::onLineLocked(const std::string& line) {
  // A parse failure gives a discarded value instead of throwing. That and valid non-objects such
  // as 5 get wrapped, so the lookup of "ev" in waitEvent works on every entry.
  auto ev = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (ev.is_discarded() || !ev.is_object()) ev = {{"ev", "(not json)"}, {"line", line}};
  events_.push_back(std::move(ev));
}

std::optional<nlohmann::json> CoreProcess::waitEvent(std::string_view name,
                                                     std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  // Runs with mu_ held.
  auto look = [&] {
    // The increment still runs after a match, so the next call starts behind it. With state,
    // stats, state and cursor_ at 0, waiting for "stats" leaves cursor_ at 2. Events passed over
    // stay consumed even on a timeout.
    for (; !found && cursor_ < events_.size(); ++cursor_) {
      const auto& ev = events_[cursor_];
      auto it = ev.find("ev");
      if (it != ev.end() && it->is_string() && *it == name) found = ev;
    }
    return found.has_value();
  };
  waitFor(look, timeout);
  return found;
}

std::vector<nlohmann::json> CoreProcess::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::optional<int> CoreProcess::stop(std::chrono::milliseconds timeout) {
  closeInput();
  auto status = waitExit(timeout);
  // The timeout applies to each wait separately.
  if (status) waitOutputClosed(timeout);
  return status;
}

}  // namespace lumacord::testing
