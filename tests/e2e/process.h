// A program under test as a child process: its standard input, its output collected line by
// line, signals and its exit status. Every program a test starts through this runs inside a
// network namespace of its own (see netnsWrap), so nothing it sends can leave the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumacord::testing {

inline constexpr std::chrono::milliseconds kDefaultWait{10'000};

// Turns a program's argv into one that runs it in a fresh network namespace with only
// loopback, up, keeping the program's pid (every step execs).
using ArgvWrapper = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// The default wrapper: unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' argv...
std::vector<std::string> netnsWrap(const std::vector<std::string>& argv);

// Empty when a network namespace can be made here (checked once per test process); else why
// not. Tests that start programs skip with this text: nothing runs outside a namespace.
const std::string& netnsUnavailable();

#define LUMACORD_REQUIRE_NETNS()                               \
  do {                                                         \
    if (!::lumacord::testing::netnsUnavailable().empty()) {    \
      GTEST_SKIP() << ::lumacord::testing::netnsUnavailable(); \
    }                                                          \
  } while (0)

// The environment of this test process with every LUMACORD_* variable and the desktop
// session's variables (XDG_CURRENT_DESKTOP, KDE_SESSION_VERSION, DBUS_SESSION_BUS_ADDRESS)
// removed.
std::map<std::string, std::string> cleanEnvironment();

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;           // argv[0] is the program's path
    std::map<std::string, std::string> env;  // the whole environment
    ArgvWrapper wrap = netnsWrap;            // must put the program into its own namespace
  };

  // Starts the program; nullptr (with the reason in *error) when it cannot be started.
  static std::unique_ptr<Process> start(Options opts, std::string* error);
  // Kills the program if it still runs and reaps it.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes bytes to the program's standard input; false when it no longer reads (it ended).
  bool sendRaw(std::string_view bytes);
  // Writes line and a line feed.
  bool send(std::string_view line) { return sendRaw(std::string(line) + "\n"); }
  // Closes the program's standard input (end of input).
  void closeInput();

  // Complete lines of standard output so far, without their line feeds.
  std::vector<std::string> lines() const;
  // All of standard output so far, as bytes.
  std::string output() const;
  // All of standard error so far.
  std::string errorOutput() const;
  // Waits until standard output and standard error are closed and read to their end (the
  // program ended). False at the timeout.
  bool waitOutputClosed(std::chrono::milliseconds timeout = kDefaultWait);

  // While paused, standard output is not read: once the pipe is full, the program's writes
  // block. pauseOutput returns when the reader has stopped (no read is in flight).
  // unreadOutput() tells how many bytes wait in the pipe.
  void pauseOutput();
  void resumeOutput();
  size_t unreadOutput() const;

  void signal(int sig);
  // The exit status (0..255), or 128 + the signal that ended it; nullopt at the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kDefaultWait);

 protected:
  Process() = default;
  // Starts opts' program with pipes for its standard streams and the output readers.
  bool startProcess(const Options& opts, std::string* error);
  // Kills the program if it still runs, reaps it and ends the readers. Idempotent. A derived
  // class calls it in its destructor, before its part of the object (onLineLocked) is gone.
  void endProcess();
  // Called by the output reader for each complete line, with mu_ held.
  virtual void onLineLocked(const std::string& line) { (void)line; }
  // Waits on cv_ until pred() (called with mu_ held) holds or the output closes. Returns
  // pred()'s last value.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  void readOutput();
  void readErrors();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;   // our ends of the program's pipes
  int wakeRead_ = -1, wakeWrite_ = -1;  // wakes the output reader out of its poll
  std::optional<int> status_;
  std::thread outReader_, errReader_;

 protected:
  mutable std::mutex mu_;       // guards everything below
  std::condition_variable cv_;  // signalled on new output and on changes of paused_

 private:
  std::string outBytes_;
  size_t lineStart_ = 0;  // start of the incomplete last line in outBytes_
  std::vector<std::string> lines_;
  std::string errBytes_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  bool paused_ = false;
  bool parked_ = false;  // the output reader waits for paused_ to clear
};

}  // namespace lumacord::testing
