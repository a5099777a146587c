// lumacord-core under test, driven exactly as the front end drives it: command lines on its
// standard input, event lines on its standard output.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/process.h"
#include "e2e/temp_dir.h"

namespace lumacord::testing {

// The path of the built lumacord-core.
std::string coreBinary();

// Every outside endpoint setting pointed at a closed port on loopback.
std::map<std::string, std::string> closedEndpoints();

struct CoreOptions {
  std::string dir;      // "-dir"; empty: a fresh temporary directory owned by the CoreProcess
  bool passDir = true;  // false: no "-dir" (the core then uses its default under HOME)
  std::string testLinks = "test=127.0.0.1:9";  // "-test-links"; empty: option not passed
  std::vector<std::string> args;               // further arguments, after the ones above
  std::map<std::string, std::string> env;      // set on top of the clean environment and
                                               // closedEndpoints()
  ArgvWrapper wrap = netnsWrap;
};

class CoreProcess : public Process {
 public:
  // Starts the core; on failure records a test failure and returns nullptr.
  static std::unique_ptr<CoreProcess> start(CoreOptions opts = {});
  ~CoreProcess() override;

  // The settings directory passed as "-dir".
  const std::string& dir() const { return dir_; }

  // Waits for the next event named `name` after the event waitEvent returned last (events
  // of other names in between are passed over). nullopt at the timeout or when the core
  // ended without sending it.
  std::optional<nlohmann::json> waitEvent(std::string_view name,
                                          std::chrono::milliseconds timeout = kDefaultWait);
  // Every event so far, in order. A line that is not a JSON object shows as
  // {"ev": "(not json)", "line": the line}.
  std::vector<nlohmann::json> events() const;

  // Closes standard input, waits for the exit status and for the output to be read to its
  // end.
  std::optional<int> stop(std::chrono::milliseconds timeout = kDefaultWait);

 private:
  void onLineLocked(const std::string& line) override;

  std::unique_ptr<TempDir> ownDir_;
  std::string dir_;
  std::vector<nlohmann::json> events_;  // guarded by mu_
  size_t cursor_ = 0;                   // guarded by mu_: next event waitEvent looks at
};

}  // namespace lumacord::testing
