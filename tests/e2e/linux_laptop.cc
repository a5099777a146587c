/*
 * Builds the shaped network with a shell script, starts a relay, a bulk origin and a core process
 * in it, and hands the set to a test as one object. LinuxLaptop::start depends on its order: the
 * namespaces must exist before the relay and the origin go into them, the relay's join code goes
 * into the core's config.json, and the origin's address into the core's environment. After that
 * the core's events drive it: the first state gives the proxy port, later ones the boost's
 * outcome, and stats the tunnel count. On an early return the unique_ptr is dropped, so the
 * destructor stops whatever has been started.
 */
#include "e2e/linux_laptop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "util/file.h"

namespace lumacord::testing {

using namespace std::chrono_literals;

namespace {

std::string rigScript() { return std::string(LUMACORD_SOURCE_DIR) + "/tests/e2e/linux_laptop.sh"; }

// Runs argv in the named network namespace (ip netns exec keeps the pid: it execs).
ArgvWrapper inNamedNs(const std::string& ns) {
  // ns is captured by value because the wrapper is called after this function has returned.
  return [ns](const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"/usr/sbin/ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  };
}

// Returns the raw status of std::system, so callers compare it with 0 only: on Linux an exit code
// of 1 arrives as 256.
int runQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace

// The origin shares the "internet" namespace with the relay, so it is one of the relay's own
// addresses, which it refuses unless allowed; so are the hosts that bench/pageload_bench.cc
// adds next to it.
std::vector<std::string> laptopRelayArgs() { return {"-allow-dest", "203.0.113.0/24"}; }

std::string LinuxLaptop::unavailable() {
  if (::geteuid() != 0) return "the laptop's namespaces need root";
  if (::access("/usr/sbin/ip", X_OK) != 0 || ::access("/usr/sbin/tc", X_OK) != 0) {
    return "the laptop needs ip and tc (iproute2)";
  }
  return "";
}

std::unique_ptr<LinuxLaptop> LinuxLaptop::start(int perLink) {
  static std::atomic<int> serial{0};
  std::unique_ptr<LinuxLaptop> l(new LinuxLaptop);
  // The pid keeps test processes that run side by side apart, the counter keeps laptops within one
  // process apart: pid 1234 gets lcl1234-0, then lcl1234-1. Every namespace name is this prefix
  // plus a suffix.
  l->prefix_ = "lcl" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  if (runQuietly(rigScript() + " up " + l->prefix_) != 0) {
    ADD_FAILURE() << rigScript() << " up " << l->prefix_ << " failed (tbf missing?)";
    return nullptr;
  }
  // Set only once the script has succeeded; from here on the destructor runs its "down" command,
  // also when a later step fails.
  l->up_ = true;

  l->relay_ = RelayProcess::start({.port = 443,
                                   .host = kLaptopRelayIp,
                                   .wrap = inNamedNs(l->inetNs()),
                                   .serveArgs = laptopRelayArgs()});
  if (!l->relay_) return nullptr;
  {
    // The thread is in the namespace for this block only. Sockets made while the origin is
    // constructed stay there, and the thread is back before the core starts.
    InNamedNetns in(l->inetNs());
    if (!in.ok()) {
      ADD_FAILURE() << "cannot enter " << l->inetNs();
      return nullptr;
    }
    l->origin_ = std::make_unique<BulkOrigin>(std::string(kLaptopOriginIp) + ":0");
  }

  const JoinCode& code = l->relay_->code();
  nlohmann::json cfg = {
      {"server", {{"host", code.host}, {"port", code.port}, {"key", code.key}, {"pin", code.pin}}},
      {"mode", "bond"},
      {"per_link", perLink}};
  const std::string dir = l->dir_ / "core";
  ::mkdir(dir.c_str(), 0700);
  if (!writeFileAtomic(joinPath(dir, "config.json"), cfg.dump(), 0600)) {
    ADD_FAILURE() << "cannot write the core's config.json";
    return nullptr;
  }
  // A desktop session of its own, for a system proxy switch that needs one: a private
  // session bus and settings under the test's directory.
  const std::string home = l->dir_ / "home";
  const std::string runtime = l->dir_ / "run";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(runtime.c_str(), 0700);
  l->core_ =
      CoreProcess::start({.dir = dir,
                          .testLinks = "",  // the laptop's real interfaces
                          .env = {{"LUMACORD_PROBE_TARGET", l->origin_->address()},
                                  {"HOME", home},
                                  {"XDG_CONFIG_HOME", home + "/.config"},
                                  {"XDG_RUNTIME_DIR", runtime},
                                  {"XDG_CURRENT_DESKTOP", "GNOME"}},
                          .wrap = [ns = l->laptopNs()](const std::vector<std::string>& argv) {
                            std::vector<std::string> out = {"/usr/sbin/ip", "netns", "exec", ns};
                            // Where the program is missing, the core runs straight in the
                            // namespace without a private bus. The "--" ends the options of
                            // dbus-run-session, so the core's own arguments are not taken for
                            // them.
                            if (::access("/usr/bin/dbus-run-session", X_OK) == 0) {
                              out.insert(out.end(), {"/usr/bin/dbus-run-session", "--"});
                            }
                            out.insert(out.end(), argv.begin(), argv.end());
                            return out;
                          }});
  if (!l->core_) return nullptr;
  auto state = l->core_->waitEvent("state");
  if (!state) {
    ADD_FAILURE() << "no first state event: " << l->core_->errorOutput();
    return nullptr;
  }
  l->proxy_ = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());

  // The boost: on where the desktop's proxy can be switched, else the core says why not.
  l->core_->send(R"({"cmd":"boost","on":true})");
  // A state with the boost on ends the loop, and so does a toast seen by the time of a state with
  // it off. A state with neither leaves the question open, so the loop waits for the next one. A
  // refusal is no failure: start goes on, and the caller asks boostOn().
  for (;;) {
    auto ev = l->core_->waitEvent("state");
    if (!ev) {
      ADD_FAILURE() << "no state after switching the boost";
      return nullptr;
    }
    if ((*ev)["boost"] == true) {
      l->boostOn_ = true;
      break;
    }
    for (const auto& e : l->core_->events()) {
      if (e.value("ev", "") == "toast") l->boostRefusal_ = e.value("msg", "");
    }
    if (!l->boostRefusal_.empty()) break;
  }

  // With perLink 2 and the three links this is 6.
  const int want = perLink * static_cast<int>(std::size(kLaptopLinks));
  for (;;) {
    // The 30 seconds count for each stats event, not for the whole loop; an event with too few
    // tunnels starts a new wait.
    auto stats = l->core_->waitEvent("stats", 30s);
    if (!stats) {
      ADD_FAILURE() << "the core did not bring up " << want << " tunnels:\n"
                    << l->relay_->errorOutput();
      return nullptr;
    }
    if ((*stats)["tunnels"].get<int>() >= want) break;
  }
  return l;
}

// The core goes first because it uses the other two, and the namespaces go last, when nothing
// started here needs them. After an early return some pointers are still null, hence the check
// before stop().
LinuxLaptop::~LinuxLaptop() {
  if (core_) core_->stop();
  core_.reset();
  origin_.reset();
  relay_.reset();
  if (up_) runQuietly(rigScript() + " down " + prefix_);
}

}  // namespace lumacord::testing
