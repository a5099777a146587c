/*
 * Starts a program with posix_spawn, feeds its standard input and gathers its two output streams
 * through three pipes. run() opens the pipes, prepares the child's signals and descriptors, spawns
 * it, and lets pump() move the data in a single poll loop. The child's pipe ends must be closed in
 * this process before pump() starts, because pump() ends when both outputs report end of file.
 * Afterwards the child is reaped, and its status or a timeout error is returned.
 */
#include "platform/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lumacord::platform {
namespace {

// Owns both descriptors; -1 marks an end as closed, so the destructor can run after closeR() or
// closeW() without closing a number twice.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
#if defined(__APPLE__)
    // No pipe2 here; spawn() uses POSIX_SPAWN_CLOEXEC_DEFAULT, so a concurrent spawn in
    // another thread cannot inherit these descriptors in the gap before FD_CLOEXEC is set.
    if (::pipe(fds) != 0) return false;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Ties the destroy calls to scope, so every return from run() releases both objects.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

class SystemToolRunner final : public ToolRunner {
 public:
  Result<ToolResult> run(const ToolRequest& req) override {
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return fail(errnoError("pipe", errno));

    SpawnAttrs sa;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec resets handled signals but leaves ignored ones ignored, so these are set back to
    // default explicitly.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&sa.attr_, &none);
    posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&sa.attr_, flags);
    // The duplicates made by dup2 lack close-on-exec, so the child keeps 0, 1 and 2 while the
    // original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&sa.actions_, in.r, 0);
    posix_spawn_file_actions_adddup2(&sa.actions_, out.w, 1);
    posix_spawn_file_actions_adddup2(&sa.actions_, err.w, 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(req.path.c_str()));
    for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, req.path.c_str(), &sa.actions_, &sa.attr_, argv.data(), environ);
    if (rc != 0) return fail(errnoText(("start " + req.path).c_str(), rc));
    // If this process kept the write ends of out and err, their readers would never see end of
    // file and pump() could not finish.
    in.closeR();
    out.closeW();
    err.closeW();

    ToolResult res;
    bool timedOut = pump(req, in, out, err, res);
    // The child has not been reaped yet, so pid cannot have passed to another process.
    if (timedOut) ::kill(pid, SIGKILL);

    int status = 0;
    // Reaps the child after a timeout too, so no zombie stays behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return fail(ErrorKind::kTimeout, req.path + ": timeout");
    res.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
  }

 private:
  // Feeds standard input and collects both outputs until the tool closes them.
  // Returns true when the timeout passed first.
  static bool pump(const ToolRequest& req, Pipe& in, Pipe& out, Pipe& err, ToolResult& res) {
    std::string_view input = req.stdinData ? std::string_view(*req.stdinData) : "";
    if (input.empty()) in.closeW();
    // A blocking write of a large input could stall while the tool itself waits for its full
    // output pipe to be emptied.
    if (in.w >= 0) fcntl(in.w, F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + req.timeout;
    char buf[16384];
    while (out.r >= 0 || err.r >= 0) {
      pollfd fds[3];
      int n = 0;
      int iOut = -1, iErr = -1, iIn = -1;
      if (out.r >= 0) fds[iOut = n++] = {out.r, POLLIN, 0};
      if (err.r >= 0) fds[iErr = n++] = {err.r, POLLIN, 0};
      if (in.w >= 0) fds[iIn = n++] = {in.w, POLLOUT, 0};
      int wait = -1;
      if (req.timeout.count() > 0) {
        // Rounds up, so 0.4 ms left becomes a 1 ms wait instead of an early timeout.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        wait = static_cast<int>(left.count());
      }
      int rc = ::poll(fds, n, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      if (rc == 0) return true;
      if (iIn >= 0 && fds[iIn].revents) {
        ssize_t w = ::write(in.w, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A lasting write error drops the remaining input, which closes the pipe below; output is
        // still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};
        if (input.empty()) in.closeW();
      }
      // Reads at most one buffer per round: 40000 bytes take at least three reads. A hang-up also
      // sets revents, and the reads go on until one returns 0.
      auto drain = [&](int idx, Pipe& p, bool isOut) {
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t r = ::read(p.r, buf, sizeof buf);
        if (r > 0) {
          if (isOut) res.out.append(buf, static_cast<size_t>(r));
          res.combined.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          p.closeR();
        }
      };
      drain(iOut, out, true);
      drain(iErr, err, false);
    }
    // Input may be left over here; closing it gives a tool that still reads its end of file before
    // run() waits for it.
    in.closeW();
    return false;
  }
};

}  // namespace

std::unique_ptr<ToolRunner> systemToolRunner() { return std::make_unique<SystemToolRunner>(); }

}  // namespace lumacord::platform
