/*
 * Runs a system D-Bus daemon and, if asked, NetworkManager inside new network and mount
 * namespaces, apart from the host's own. The constructor spawns one holder process that sets the
 * namespaces up with a shell script and then becomes the long-running program. waitRunning() polls
 * from outside until that program is ready. Later commands enter the namespaces through the
 * holder's /proc entries, so they work only while holder_ is alive.
 */
#include "fakes/nm_namespace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;

// Keeps NetworkManager passive: it creates no wired profiles by itself, leaves resolv.conf and the
// hostname alone, and does not ask polkit for permission.
constexpr const char* kConfig =
    "[main]\n"
    "plugins=keyfile\n"
    "no-auto-default=*\n"
    "dns=none\n"
    "rc-manager=unmanaged\n"
    "hostname-mode=none\n"
    "auth-polkit=false\n"
    "[logging]\n"
    "level=INFO\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool NmNamespace::available() {
  // The trial unshare is needed because even root can be refused new namespaces, for example in a
  // restricted container.
  return ::geteuid() == 0 && ::access("/usr/sbin/NetworkManager", X_OK) == 0 &&
         std::system("/usr/bin/unshare -m -n /bin/true 2>/dev/null") == 0;
}

NmNamespace::NmNamespace(Options opts) {
  char tmpl[] = "/tmp/lumacord-nm-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;
  std::ofstream(dir_ + "/NetworkManager.conf") << kConfig;
  // $0 is dir_, passed after the script on the sh command line. The tmpfs mounts hide the host's
  // /run and NetworkManager state inside the new mount namespace only. The chmod comes after
  // opts.setup because NetworkManager ignores profile files that other users can read; "|| true"
  // covers the case of no profiles under set -e.
  std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mount -t tmpfs tmpfs /var/lib/NetworkManager\n"
      "mount -t tmpfs tmpfs /etc/NetworkManager/system-connections\n"
      // Read-only: NetworkManager then manages devices without waiting for udev.
      "mount -t sysfs -o ro sysfs /sys\n"
      "mkdir -p /run/dbus\n"
      "dbus-daemon --system --fork --print-pid=1 > \"$0/bus.pid\"\n"
      "ip link set lo up\n" +
      opts.setup +
      "\n"
      "chmod 600 /etc/NetworkManager/system-connections/* 2>/dev/null || true\n";
  // exec replaces the shell, and unshare replaced itself the same way, so holder_ stays the pid of
  // the final program.
  script += opts.startNetworkManager
                ? "exec /usr/sbin/NetworkManager --no-daemon --config=\"$0/NetworkManager.conf\"\n"
                : "exec sleep infinity\n";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", script, dir_};
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&holder_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Resetting the pid keeps the destructor from signalling or waiting for a process that was
    // never started.
    holder_ = -1;
    error_ = "unshare did not start";
    return;
  }
  if (!waitRunning() && error_.empty()) error_ = "NetworkManager did not start: " + slurp(log);
}

bool NmNamespace::waitRunning() {
  // NetworkManager needs about 3.5 s here; the deadline leaves room for a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A match means the holder has exited and is now reaped. Its pid may be reused, so holder_ is
    // cleared before the destructor could signal it.
    if (::waitpid(holder_, &status, WNOHANG) == holder_) {
      holder_ = -1;
      error_ = "the namespace ended early: " + slurp(dir_ + "/log");
      return false;
    }
    // While the file is missing or empty, slurp() gives "" and atoi 0, so the next round tries
    // again. There is no separate pid namespace, so the number is valid out here too.
    if (busPid_ <= 0) busPid_ = std::atoi(slurp(dir_ + "/bus.pid").c_str());
    if (busPid_ > 0 &&
        ::access(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), F_OK) == 0) {
      // The holder has exec'd into its final program once its command line says so.
      std::string cmd = slurp("/proc/" + std::to_string(holder_) + "/cmdline");
      // The arguments in cmdline are separated by NUL bytes, so the part before the first one is
      // the program name. Until the last exec it names unshare or the shell, and the loop keeps
      // waiting.
      std::string program = cmd.substr(0, cmd.find('\0'));
      if (program == "sleep") return true;
      if (program == "/usr/sbin/NetworkManager") {
        // A started process is not enough: NetworkManager counts as ready only when nmcli reports
        // "running".
        auto r = runner_.run({"/usr/bin/nmcli", {"-t", "-f", "RUNNING", "general"}, {}, 10s});
        if (r && r->exitStatus == 0 && r->out.starts_with("running")) return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  error_ = "NetworkManager did not answer within 60 s: " + slurp(dir_ + "/log");
  return false;
}

NmNamespace::~NmNamespace() {
  if (holder_ > 0) {
    ::kill(holder_, SIGTERM);
    int status = 0;
    ::waitpid(holder_, &status, 0);
  }
  // The bus forked away from the holder; it is the namespace's last process.
  if (busPid_ > 0) ::kill(busPid_, SIGTERM);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> NmNamespace::wrap(const std::vector<std::string>& argv) const {
  // nsenter joins the namespaces of a living process through its /proc entries, so each command
  // gets the holder's network and mounts.
  std::string pid = std::to_string(holder_);
  std::vector<std::string> out = {"/usr/bin/nsenter", "--net=/proc/" + pid + "/ns/net",
                                  "--mount=/proc/" + pid + "/ns/mnt"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<platform::ToolResult> NmNamespace::InsideRunner::run(const platform::ToolRequest& req) {
  std::vector<std::string> argv = {req.path};
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  auto wrapped = ns_.wrap(argv);
  platform::ToolRequest inner = req;
  // For {"/bin/sh", "-c", "ip a"} the path becomes /usr/bin/nsenter, and the arguments are the two
  // namespace options followed by those three strings. Input and time limit stay as in req.
  inner.path = wrapped[0];
  inner.args.assign(wrapped.begin() + 1, wrapped.end());
  return real_->run(inner);
}

std::string NmNamespace::shell(const std::string& command) {
  auto r = runner_.run({"/bin/sh", {"-c", command}, {}, 30s});
  // A failed command and one that prints nothing both give "", so callers cannot tell them apart.
  return r && r->exitStatus == 0 ? r->out : "";
}

std::string NmNamespace::readFile(const std::string& path) const {
  // /proc/<pid>/root shows the file tree as the holder sees it, its private mounts included, so no
  // command has to run inside. path must begin with '/', and an unreadable file gives "".
  return slurp("/proc/" + std::to_string(holder_) + "/root" + path);
}

}  // namespace lumacord::testing
