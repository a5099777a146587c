// Stepping a test thread into a named network namespace (one made with "ip netns add").
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace lumacord::testing {

// Moves the calling thread into the namespace until destroyed. Sockets made meanwhile live
// in that namespace (netlink answers for it too); /proc/thread-self/net shows it.
class InNamedNetns {
 public:
  explicit InNamedNetns(const std::string& name)
      : orig_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamedNetns() {
    if (orig_ >= 0) {
      (void)::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
  }
  InNamedNetns(const InNamedNetns&) = delete;
  InNamedNetns& operator=(const InNamedNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int orig_;
  bool ok_ = false;
};

}  // namespace lumacord::testing
