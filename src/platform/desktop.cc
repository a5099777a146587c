/*
 * Finds the running binary's path and starts the system's URL opener, with separate branches for
 * macOS and other systems. Errors come back as Result or Status.
 */
#include "platform/desktop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "util/task.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace lumacord::platform {

Result<std::string> ownExecutablePath() {
#ifdef __APPLE__
  uint32_t size = PATH_MAX;
  std::string buf(size, '\0');
  // If the buffer is too small, the call stores the needed size in `size`, which the second try
  // uses.
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("eigener Pfad unbekannt");
  }
  char real[PATH_MAX];
  // The path may contain symlinks or relative parts; realpath resolves them.
  if (realpath(buf.c_str(), real) == nullptr) return fail(errnoText("realpath", errno));
  return std::string(real);
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(errnoText("readlink /proc/self/exe", errno));
  // readlink adds no terminating NUL, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
#endif
}

Status openInBrowser(const std::string& url) {
#ifdef __APPLE__
  std::vector<std::string> args = {"/usr/bin/open", url};
#else
  std::vector<std::string> args = {"xdg-open", url};
#endif
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn. No shell is
  // involved, so characters such as & in url need no quoting.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (err != 0) return fail(errnoText(args[0].c_str(), err));
  // Without waitpid the finished helper would stay a zombie. Its exit status is dropped, so
  // success means only that it was started.
  startTask("reap browser opener", [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace lumacord::platform
