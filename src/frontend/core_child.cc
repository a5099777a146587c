/*
 * Runs a child process with pipes on its standard input and output and follows it to its end.
 * start forks and hands the output to a reader thread, which passes lines on and, once the output
 * ends, reaps the child, sets status_ and calls onExit. Writing happens under writeMu_, while
 * status_ and the decision to kill are under mu_. The destructor joins the reader, so it must not
 * run on that thread, for instance from a callback.
 */
#include "frontend/core_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control/command.h"

namespace lumacord::frontend {
namespace {

// Both ends close on exec. The copies dup2 makes on descriptors 0 and 1 do not inherit that flag,
// so they stay open in the child.
bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 255;
}

}  // namespace

Result<std::unique_ptr<CoreChild>> CoreChild::start(Options opts) {
  if (opts.argv.empty()) return fail("kein Programm angegeben");
  if (access(opts.argv[0].c_str(), X_OK) != 0) {
    return fail(errnoText(opts.argv[0].c_str(), errno));
  }
  int in[2], out[2];
  if (!makePipe(in)) return fail(errnoText("pipe", errno));
  if (!makePipe(out)) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(in[0]);
    close(in[1]);
    return fail(errnoText("pipe", err));
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<char*> argv;
  for (std::string& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  long maxFd = sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return fail(errnoText("fork", err));
  }
  if (pid == 0) {
    setpgid(0, 0);  // a Ctrl-C at the terminal reaches the app, which ends the core in order
    dup2(in[0], 0);
    dup2(out[1], 1);
    // No descriptor of ours (the app's listener, other pipes) leaks into the core.
    for (int fd = 3; fd < maxFd; ++fd) close(fd);
    // A signal mask survives fork and execv, so signals blocked in the calling thread would stay
    // blocked in the core.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. By now start may
    // have succeeded there, so a failed execv shows up only as exit status 127.
    _exit(127);
  }
  // With out[1] still open here, the reader would never see the end of the output.
  close(in[0]);
  close(out[1]);
  std::unique_ptr<CoreChild> c(new CoreChild());
  c->opts_ = std::move(opts);
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  // Started last, because the thread uses the fields set above.
  c->reader_ = std::thread([p = c.get()] { p->readOutput(); });
  return c;
}

CoreChild::~CoreChild() {
  {
    std::lock_guard lock(mu_);
    // Without the kill, the join below would wait for as long as the child chose to run.
    if (!status_) kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(writeMu_);
  if (in_ >= 0) close(in_);
}

bool CoreChild::send(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  std::lock_guard lock(writeMu_);
  if (in_ < 0) return false;
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = write(in_, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CoreChild::readOutput() {
  std::string pending;
  bool dropping = false;  // inside a line longer than kMaxEventLine
  char buf[16384];
  for (;;) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // A chunk may hold several lines or a piece of one. "a\nb" delivers "a" and keeps "b" in
    // pending until a later chunk brings its line feed.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!dropping) pending.append(part);
      // Checked after each piece, so pending never grows past the limit by more than one read.
      if (pending.size() > kMaxEventLine) {
        pending.clear();
        dropping = true;
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (opts_.onLine) opts_.onLine(pending);
      }
      pending.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!dropping && !pending.empty() && opts_.onLine) opts_.onLine(pending);
  close(out_);
  // Wait for the end without reaping: until status_ is set under mu_, the pid stays a
  // zombie and cannot be recycled, so kill() under mu_ never hits another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    // The -1 makes a later send return false instead of writing to a descriptor number that may
    // have been reused.
    std::lock_guard lock(writeMu_);
    close(in_);
    in_ = -1;
  }
  // A copy for onExit, which runs without mu_ held and so may call exitStatus.
  int status;
  {
    std::lock_guard lock(mu_);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status = decodeStatus(raw);
    status_ = status;
  }
  exited_.notify_all();
  if (opts_.onExit) opts_.onExit(status);
}

std::optional<int> CoreChild::exitStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<int> CoreChild::waitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  exited_.wait_for(lock, limit, [&] { return status_.has_value(); });
  return status_;
}

int CoreChild::quit(std::chrono::milliseconds limit) {
  static const std::string kQuit = *control::encodeCommand(
      control::Command(control::commandSpec(control::CommandId::kQuit), {}));
  // The result does not matter: if the child is already gone, waitExit returns as soon as the
  // status is set.
  send(kQuit);
  if (std::optional<int> s = waitExit(limit)) return *s;
  {
    std::lock_guard lock(mu_);
    if (!status_) kill(pid_, SIGKILL);
  }
  // After the kill the reader still has to drain the output and reap the child; 255 is returned if
  // that takes over five seconds.
  return waitExit(std::chrono::milliseconds(5000)).value_or(255);
}

}  // namespace lumacord::frontend
