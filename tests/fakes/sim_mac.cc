/*
 * Runs programs against fake macOS tools by building command lines around them, and exchanges
 * state with those tools through files in one temporary directory. setState() writes the JSON the
 * tools work from, while calls() and prompts() parse the logs they leave there. Each wrapped
 * command gets fresh namespaces, so only that directory carries anything from one call to the
 * next. SimMacToolRunner sends ordinary tool requests down the same path.
 */
#include "fakes/sim_mac.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace lumacord::testing {
namespace {

std::string simmacDir() { return std::string(LUMACORD_SOURCE_DIR) + "/tests/fakes/simmac"; }

std::vector<nlohmann::json> readLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace

SimMac::SimMac() {
  char tmpl[] = "/tmp/simmac-state.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

SimMac::~SimMac() { std::filesystem::remove_all(dir_); }

nlohmann::json SimMac::state() const {
  std::ifstream in(dir_ + "/state.json");
  nlohmann::json j = nlohmann::json::object();
  // Without a state file the result is an empty object, so setState() can start from nothing.
  if (in) j = nlohmann::json::parse(in);
  return j;
}

void SimMac::setState(const nlohmann::json& patch) {
  nlohmann::json j = state();
  // Keys are replaced whole: a nested object in the patch displaces the old one and is not merged
  // into it.
  for (auto it = patch.begin(); it != patch.end(); ++it) j[it.key()] = it.value();
  std::ofstream(dir_ + "/state.json.tmp") << j.dump(2);
  // The temporary stream has closed and flushed by now, and a rename within one directory is
  // atomic, so a reader sees either the old state or the new one, not half a file.
  std::filesystem::rename(dir_ + "/state.json.tmp", dir_ + "/state.json");
}

std::vector<nlohmann::json> SimMac::calls() const { return readLines(dir_ + "/calls.log"); }

std::vector<nlohmann::json> SimMac::prompts() const { return readLines(dir_ + "/prompts.log"); }

std::vector<std::string> SimMac::wrap(const std::vector<std::string>& argv,
                                      const std::string& setupShell) const {
  std::string script = "ip link set lo up && ";
  if (!setupShell.empty()) script += "{ " + setupShell + "; } && ";
  // sh takes the first word after the script as $0, here the enter script, and the rest as "$@":
  // the state directory, then argv. exec keeps the pid.
  script += "exec \"$0\" \"$@\"";
  std::vector<std::string> out = {"/usr/bin/unshare",     "-m", "-n", "/bin/sh", "-c", script,
                                  simmacDir() + "/enter", dir_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> SimMac::wrapJoining(int pid, const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {
      "/usr/bin/nsenter",     "--net=/proc/" + std::to_string(pid) + "/ns/net",
      "/usr/bin/unshare",     "-m",
      simmacDir() + "/enter", dir_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool SimMac::available() {
  return ::geteuid() == 0 && std::system("/usr/bin/unshare -m -n /bin/true 2>/dev/null") == 0;
}

Result<platform::ToolResult> SimMacToolRunner::run(const platform::ToolRequest& req) {
  std::vector<std::string> argv = {req.path};
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  auto wrapped = mac_.wrap(argv);
  platform::ToolRequest inner{
      wrapped[0], {wrapped.begin() + 1, wrapped.end()}, req.stdinData, req.timeout};
  return real_->run(inner);
}

}  // namespace lumacord::testing
