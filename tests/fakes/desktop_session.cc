/*
 * Builds a throwaway home under /tmp with a private D-Bus session bus, and runs tools against
 * both. Each tool start, the bus daemon's included, goes through EnvRunner, which puts the
 * session's variables in front of the command. Those variables are derived from home_, so the
 * folder has to be set before the first run. Failures of the setup steps are left as text in
 * error_.
 */
#include "fakes/desktop_session.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace lumacord::testing {

using namespace std::chrono_literals;

DesktopSession::DesktopSession() {
  char tmpl[] = "/tmp/lumacord-desktop-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "no temporary folder";
    return;
  }
  home_ = tmpl;
  for (const char* sub : {"/config", "/data", "/run"}) {
    std::filesystem::create_directories(home_ + sub);
  }
  ::chmod((home_ + "/run").c_str(), 0700);  // an XDG runtime folder must be private
  // --fork lets this call return while the daemon lives on, and --print-pid=1 writes the daemon's
  // pid to stdout, where r->out picks it up.
  auto r = run("/usr/bin/dbus-daemon", {"--session", "--address=unix:path=" + home_ + "/bus",
                                        "--fork", "--print-pid=1", "--nosyslog"});
  if (!r || r->exitStatus != 0) {
    error_ = "no private session bus: " + (r ? r->combined : r.error().text);
    return;
  }
  busPid_ = std::atoi(r->out.c_str());
  if (busPid_ <= 0) error_ = "no pid of the private session bus: " + r->out;
}

DesktopSession::~DesktopSession() {
  // Services started on demand (dconf-service, gnome-keyring) end when their bus goes away.
  if (busPid_ > 0) ::kill(busPid_, SIGTERM);
  // An empty home_ means that mkdtemp failed and there is nothing to delete. The error code keeps
  // remove_all from throwing out of the destructor.
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

std::vector<std::string> DesktopSession::env() const {
  return {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/config",
          "XDG_DATA_HOME=" + home_ + "/data", "XDG_RUNTIME_DIR=" + home_ + "/run",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/bus"};
}

Result<platform::ToolResult> DesktopSession::run(const std::string& path,
                                                 std::vector<std::string> args,
                                                 std::optional<std::string> input) {
  return runner_.run({path, std::move(args), std::move(input), 30s});
}

Result<platform::ToolResult> DesktopSession::EnvRunner::run(const platform::ToolRequest& req) {
  platform::ToolRequest inner = req;
  inner.path = "/usr/bin/env";
  // env reads leading NAME=value arguments as variables and the first other argument as the
  // program, so the variables must come before req.path.
  inner.args = s_.env();
  inner.args.push_back(req.path);
  inner.args.insert(inner.args.end(), req.args.begin(), req.args.end());
  return real_->run(inner);
}

bool DesktopSession::startKeyring(const std::string& password) {
  // The daemon forks; the starting process returns once the keyring is unlocked.
  auto r = run("/usr/bin/gnome-keyring-daemon", {"--unlock", "--components=secrets"}, password);
  if (!r || r->exitStatus != 0) {
    error_ = "gnome-keyring did not start: " + (r ? r->combined : r.error().text);
    return false;
  }
  return true;
}

}  // namespace lumacord::testing
