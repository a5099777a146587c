// A real NetworkManager for tests, in a network and mount namespace of its own: tmpfs over
// /run and its state folders, a read-only sysfs (so that it manages devices without udev), a
// private system bus, and a configuration that starts nothing by itself. Whatever it does
// (DHCP included) stays inside the namespace.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tool_runner.h"

namespace lumacord::testing {

class NmNamespace {
 public:
  struct Options {
    // Shell commands run inside the namespace before NetworkManager starts: interfaces,
    // routes, and profiles written to /etc/NetworkManager/system-connections (a tmpfs).
    std::string setup;
    bool startNetworkManager = true;  // false: the namespace without it
  };
  explicit NmNamespace(Options opts);  // returns once NetworkManager answers; see error()
  ~NmNamespace();                      // ends NetworkManager, the bus and with them the namespace

  // Empty when the namespace is up; else why not (tests skip or fail with it).
  const std::string& error() const { return error_; }

  // Runs every tool inside the namespace (nsenter into its network and mount namespaces).
  platform::ToolRunner& runner() { return runner_; }
  // argv wrapped to run inside the namespace (nsenter into its network and mount namespaces;
  // the program keeps the wrapper's pid).
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  // Runs a shell command inside; its standard output, or "" on failure.
  std::string shell(const std::string& command);
  // A file's content as the namespace sees it (e.g. a saved profile), "" when missing.
  std::string readFile(const std::string& path) const;

  // Whether a namespace can be made here (root); tests skip otherwise.
  static bool available();

 private:
  class InsideRunner final : public platform::ToolRunner {
   public:
    explicit InsideRunner(const NmNamespace& ns) : ns_(ns), real_(platform::systemToolRunner()) {}
    Result<platform::ToolResult> run(const platform::ToolRequest& req) override;

   private:
    const NmNamespace& ns_;
    std::unique_ptr<platform::ToolRunner> real_;
  };

  bool waitRunning();

  std::string dir_;
  std::string error_;
  pid_t holder_ = -1;  // NetworkManager (or a sleeping shell without it): holds the namespaces
  pid_t busPid_ = -1;
  InsideRunner runner_{*this};
};

}  // namespace lumacord::testing
