// The simulated Mac for end-to-end tests: fake macOS tools (networksetup, osascript,
// security, netstat, route, ifconfig, ipconfig) at their fixed paths inside a private mount
// namespace, with their state and a log of every call in a directory of the test's own.
// See simmac/simmac.py for the state's keys.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/tool_runner.h"

namespace lumacord::testing {

class SimMac {
 public:
  SimMac();   // a fresh state directory with the default state
  ~SimMac();  // removes it

  const std::string& stateDir() const { return dir_; }

  // The whole state as the tools see it now.
  nlohmann::json state() const;
  // Replaces the given top-level keys of the state.
  void setState(const nlohmann::json& patch);
  // Every tool call so far: {"tool", "args", "stdin", "admin"}.
  std::vector<nlohmann::json> calls() const;
  // Every administrator dialog so far: {"prompt", "script"}.
  std::vector<nlohmann::json> prompts() const;

  // argv wrapped to run on this simulated Mac: a private mount namespace with the fake tools
  // and a fresh network namespace with only loopback up. The process keeps argv's pid (the
  // wrappers exec). Extra commands (shell text) run inside the network namespace first, e.g.
  // to prepare interfaces.
  std::vector<std::string> wrap(const std::vector<std::string>& argv,
                                const std::string& setupShell = "") const;
  // argv wrapped the same way, but joining the network namespace of process `pid` (a
  // program the test started in a namespace of its own, such as the relay).
  std::vector<std::string> wrapJoining(int pid, const std::vector<std::string>& argv) const;

  // Whether namespaces can be made here (root); tests skip otherwise.
  static bool available();

 private:
  std::string dir_;
};

// Runs every tool request on a simulated Mac (a fresh namespace per call), so that code under
// test in this process meets the fake tools at their fixed paths.
class SimMacToolRunner final : public platform::ToolRunner {
 public:
  explicit SimMacToolRunner(const SimMac& mac) : mac_(mac), real_(platform::systemToolRunner()) {}
  Result<platform::ToolResult> run(const platform::ToolRequest& req) override;

 private:
  const SimMac& mac_;
  std::unique_ptr<platform::ToolRunner> real_;
};

}  // namespace lumacord::testing
