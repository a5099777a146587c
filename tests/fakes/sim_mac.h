// The simulated Mac for end-to-end tests: fake macOS tools (networksetup, osascript,
// security, netstat, route, ifconfig, ipconfig) at their fixed paths inside a private mount
// namespace, with their state and a log of every call in a directory of the test's own.
// See simmac/simmac.py for the state's keys.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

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

  // Whether namespaces can be made here (root); tests skip otherwise.
  static bool available();

 private:
  std::string dir_;
};

}  // namespace lumacord::testing
