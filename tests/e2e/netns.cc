#include "e2e/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace lumacord::testing {

InNetnsOf::InNetnsOf(pid_t pid) : orig_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace lumacord::testing
