// Running system tools: a program at a fixed path with separate arguments, never through a
// shell (the privileged scripts pass /bin/sh explicitly, as their program).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace lumacord::platform {

struct ToolRequest {
  std::string path;                      // absolute path of the program
  std::vector<std::string> args;         // arguments after the program name
  std::optional<std::string> stdinData;  // fed to standard input, then closed; none: empty input
  std::chrono::milliseconds timeout{0};  // 0: wait as long as the tool runs
};

struct ToolResult {
  int exitStatus = -1;   // the tool's exit status; -1 when it ended by a signal
  std::string out;       // standard output
  std::string combined;  // standard output and standard error, interleaved as they arrived
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs the tool to its end. Fails when it cannot be started or exceeds its timeout (then
  // it is killed, kind kTimeout). A non-zero exit status is not a failure here.
  [[nodiscard]] virtual Result<ToolResult> run(const ToolRequest& req) = 0;
};

// The real runner (posix_spawn). Children start with default signal handling and an empty
// signal mask, whatever this process set up for itself.
std::unique_ptr<ToolRunner> systemToolRunner();

}  // namespace lumacord::platform
