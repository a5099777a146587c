// lumacord-core as this program's child: its standard input takes command lines, its
// standard output gives event lines, one at a time, to a callback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"

namespace lumacord::frontend {

class CoreChild {
 public:
  // Event lines longer than this (without line feed) are dropped whole; the core's own
  // events are far smaller.
  static constexpr size_t kMaxEventLine = 1024 * 1024;

  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path; the environment is ours
    // Called on the reader thread for each complete output line, in order.
    std::function<void(std::string_view line)> onLine;
    // Called on the reader thread once the output ended and the child was reaped, with its
    // exit status (0..255, or 128 + the signal that ended it).
    std::function<void(int status)> onExit;
  };

  // Starts the child. Errors when it cannot be started (the path does not exist).
  static Result<std::unique_ptr<CoreChild>> start(Options opts);
  // Kills the child if it still runs and waits for the reader.
  ~CoreChild();
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  // Writes line and a line feed to the child's input; false when it no longer reads.
  // Safe for concurrent use: lines never interleave.
  bool send(std::string_view line);

  // Sends "quit" and waits until the child has ended (after its "bye"), at most `limit`;
  // then kills it. Returns the exit status.
  int quit(std::chrono::milliseconds limit);

  // The exit status once the child has ended and its output was read to the end.
  std::optional<int> exitStatus() const;
  // Waits for the end of the child at most `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }

 private:
  CoreChild() = default;
  void readOutput();

  Options opts_;
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the child's standard output; owned by the reader

  std::mutex writeMu_;  // guards in_ and serialises whole lines
  int in_ = -1;         // write end of the child's standard input

  mutable std::mutex mu_;  // guards status_
  std::condition_variable exited_;
  std::optional<int> status_;

  std::thread reader_;
};

}  // namespace lumacord::frontend
