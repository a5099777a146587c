/*
 * Prepares a relay's configuration with a short `-init` run, then launches the long-running server
 * on it and hands tests an object to drive it. The join code printed by the first step supplies
 * the port and keys that clients use later. Both start() and restart() fill in the fields before
 * calling serve(), which reads them and returns only once the log shows the relay listening.
 */
#include "e2e/relay_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/strings.h"

namespace lumacord::testing {

std::string relayBinary() { return std::string(LUMACORD_BUILD_DIR) + "/bin/lumacord-server"; }

std::unique_ptr<RelayProcess> RelayProcess::start(RelayOptions opts) {
  std::unique_ptr<RelayProcess> r(new RelayProcess);
  std::string dir = opts.dir;
  if (dir.empty()) {
    r->ownDir_ = std::make_unique<TempDir>();
    dir = r->ownDir_->path() + "/relay";
  }
  r->config_ = dir + "/config.json";
  // The set-up step makes files only; it runs in a namespace like everything else.
  std::string error;
  auto init = Process::start(
      {{relayBinary(), "-init", dir, "-host", opts.host, "-port", std::to_string(opts.port)},
       cleanEnvironment(),
       netnsWrap},
      &error);
  if (!init) {
    ADD_FAILURE() << "lumacord-server -init: " << error;
    return nullptr;
  }
  // Exit alone does not mean all output has been read, so the output must close before lines() is
  // counted. The join code must be the sole line.
  if (init->waitExit() != 0 || !init->waitOutputClosed() || init->lines().size() != 1) {
    ADD_FAILURE() << "lumacord-server -init failed: " << init->errorOutput();
    return nullptr;
  }
  r->codeText_ = init->lines()[0];
  auto code = decodeJoinCode(r->codeText_);
  if (!code) {
    ADD_FAILURE() << "-init printed no join code: " << r->codeText_;
    return nullptr;
  }
  r->code_ = *code;
  r->serveArgs_ = std::move(opts.serveArgs);
  r->env_ = std::move(opts.env);
  if (!r->serve(opts.wrap)) return nullptr;
  return r;
}

// A temporary directory stays owned by `old`; the new object copies only the path in config_.
std::unique_ptr<RelayProcess> RelayProcess::restart(const RelayProcess& old, ArgvWrapper wrap) {
  std::unique_ptr<RelayProcess> r(new RelayProcess);
  r->config_ = old.config_;
  r->serveArgs_ = old.serveArgs_;
  r->env_ = old.env_;
  r->codeText_ = old.codeText_;
  r->code_ = old.code_;
  if (!r->serve(std::move(wrap))) return nullptr;
  return r;
}

bool RelayProcess::serve(ArgvWrapper wrap) {
  std::string error;
  std::vector<std::string> argv = {relayBinary(), "-config", config_};
  argv.insert(argv.end(), serveArgs_.begin(), serveArgs_.end());
  auto env = cleanEnvironment();
  // On a name clash the caller's value replaces the clean environment's.
  for (const auto& [k, v] : env_) env[k] = v;
  if (!startProcess({argv, std::move(env), std::move(wrap)}, &error)) {
    ADD_FAILURE() << "lumacord-server -config: " << error;
    return false;
  }
  if (!waitLog("listening on ")) {
    ADD_FAILURE() << "lumacord-server did not listen: " << errorOutput();
    return false;
  }
  return true;
}

// Runs before the members are destroyed, so the process is ended while ownDir_ still exists.
RelayProcess::~RelayProcess() { endProcess(); }

RelayProcess::CliRun RelayProcess::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {relayBinary(), "-config", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  auto p = Process::start({argv, cleanEnvironment(), netnsWrap}, &error);
  CliRun run;
  if (!p) {
    run.err = error;
    return run;
  }
  auto status = p->waitExit();
  // Leaves status at -1 with lines and err empty, whereas a failed start puts its reason in err.
  if (!status || !p->waitOutputClosed()) return run;
  run.status = *status;
  run.lines = p->lines();
  run.err = p->errorOutput();
  return run;
}

std::string RelayProcess::address() const { return "127.0.0.1:" + std::to_string(code_.port); }

bool RelayProcess::waitLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Text logged before the call counts too, and even a zero timeout gets one look.
  while (errorOutput().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumacord::testing
