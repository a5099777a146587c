// A private desktop session for tests of the Linux system integration: a fresh home with
// its own XDG folders and a private D-Bus session bus started with that environment, so that
// dconf, kioslaverc and the Secret Service keep everything they store inside the session.
// Services the bus starts on demand (dconf-service, gnome-keyring) end with the bus.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tool_runner.h"

namespace lumacord::testing {

class DesktopSession {
 public:
  DesktopSession();   // starts the bus; check error() afterwards
  ~DesktopSession();  // ends the bus and removes the home

  // Empty when the session is up; else why not (tests skip with it).
  const std::string& error() const { return error_; }
  const std::string& home() const { return home_; }
  std::string configHome() const { return home_ + "/config"; }
  // The session's variables as NAME=value.
  std::vector<std::string> env() const;

  // Runs every tool with the session's environment (through /usr/bin/env).
  platform::ToolRunner& runner() { return runner_; }
  // Runs path with args in the session; the result or the start failure's text.
  Result<platform::ToolResult> run(const std::string& path, std::vector<std::string> args,
                                   std::optional<std::string> input = std::nullopt);

  // Starts gnome-keyring's Secret Service with a login keyring unlocked by password (created
  // when missing). False with the reason in error() when it does not start.
  bool startKeyring(const std::string& password);

 private:
  class EnvRunner final : public platform::ToolRunner {
   public:
    explicit EnvRunner(const DesktopSession& s) : s_(s), real_(platform::systemToolRunner()) {}
    Result<platform::ToolResult> run(const platform::ToolRequest& req) override;

   private:
    const DesktopSession& s_;
    std::unique_ptr<platform::ToolRunner> real_;
  };

  std::string home_;
  std::string error_;
  pid_t busPid_ = -1;
  EnvRunner runner_{*this};
};

}  // namespace lumacord::testing
