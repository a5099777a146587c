// The lumacord program: the core as a child, its events to every page, the pages' commands
// to the core, and an orderly end (the core says "bye" before the app ends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frontend/app_server.h"
#include "frontend/assets.h"
#include "frontend/core_child.h"
#include "frontend/event_hub.h"
#include "frontend/one_time_codes.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumacord::frontend {

struct AppFlags {
  std::string dir;         // passed to the core as -dir when not empty
  std::string port;        // passed as -port when not empty
  std::string testLinks;   // passed as -test-links when not empty
  std::string testDirect;  // passed as -test-direct when not empty
  int uiPort = 0;          // 0: a free port
  bool noBrowser = false;
  bool help = false;
  bool version = false;
};

// Parses the command line (options with one or two dashes, values after "=" or as the next
// argument). Errors name the bad option.
Result<AppFlags> parseAppFlags(std::span<const std::string> args);
std::string appUsage();
// The line -version prints: "Lumacord VERSION".
std::string appVersionLine();

// The core's arguments for these flags (without the program path).
std::vector<std::string> coreArgs(const AppFlags& flags);

class App {
 public:
  struct Options {
    std::string coreBinary;
    std::vector<std::string> coreArgs;
    int uiPort = 0;
    std::string token;  // the session cookie's value; never shown, never on a command line
    std::span<const Asset> assets;
    // How long the end waits for the core's "bye" before it kills the core.
    std::chrono::milliseconds quitWait{15'000};
  };

  // Starts the server and the core. Errors when the server cannot listen or the core
  // cannot be started.
  static Result<std::unique_ptr<App>> start(Options opts);
  ~App();

  // A fresh address with a one-time code (valid once, for a minute) for a browser.
  std::string oneTimeUrl() const { return server_->oneTimeUrl(); }
  int port() const { return server_->port(); }

  // Whether the app has begun to end (runUntilQuit is past the request). Safe from any thread.
  bool ending() const { return ending_.load(); }

  // Asks the app to end; returns at once. Safe from any thread.
  void requestQuit();
  // Waits for requestQuit, then sends "quit" to the core, waits for it to end and stops the
  // server. Returns the program's exit status.
  int runUntilQuit();

 private:
  App() = default;
  Status startCore();
  Status restartCore();
  Status sendToCore(const std::string& line);

  Options opts_;
  EventHub hub_;
  OneTimeCodes codes_{systemClock()};
  std::unique_ptr<AppServer> server_;

  std::mutex coreMu_;  // guards core_ and quitting_
  std::unique_ptr<CoreChild> core_;
  bool quitting_ = false;

  // Set once the app ends; read by the core's reader thread, which must not take coreMu_.
  std::atomic<bool> ending_ = false;

  std::mutex quitMu_;  // guards quitRequested_
  std::condition_variable quitCv_;
  bool quitRequested_ = false;
};

}  // namespace lumacord::frontend
