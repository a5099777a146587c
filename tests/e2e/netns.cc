/*
 * Lets a test share the network namespace of another process through that process's /proc entry.
 * InNetnsOf takes the calling thread there and back, joinNetnsWrap puts nsenter before a program's
 * argv, and namespaceHolder supplies a process whose pid can be given to either.
 */
#include "e2e/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/file.h"

namespace lumacord::testing {

InNetnsOf::InNetnsOf(pid_t pid) : orig_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  // Without a descriptor for the way back the thread does not move at all, and ok() is false.
  ok_ = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

InNetnsOf::~InNetnsOf() {
  if (orig_ < 0) return;
  (void)::setns(orig_, CLONE_NEWNET);
  ::close(orig_);
}

ArgvWrapper joinNetnsWrap(pid_t pid) {
  return [pid](const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"/usr/bin/nsenter",
                                    "--net=/proc/" + std::to_string(pid) + "/ns/net"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  };
}

std::unique_ptr<Process> namespaceHolder() {
  std::string error;
  auto p = Process::start({{"/bin/sleep", "3600"}, cleanEnvironment(), netnsWrap}, &error);
  if (!p) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  // The wrapper execs unshare, then a shell that brings loopback up, then sleep: once the
  // process runs sleep, its namespace is the fresh one and ready.
  const std::string comm = "/proc/" + std::to_string(p->pid()) + "/comm";
  // 5000 tries with 1 ms pauses give it at least five seconds; on giving up, p's destructor kills
  // the process.
  for (int i = 0; i < 5000; ++i) {
    if (readFile(comm).value_or("") == "sleep\n") return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the namespace holder did not come up";
  return nullptr;
}

}  // namespace lumacord::testing
