/*
 * Runs a child process with pipes on its standard streams and one reader thread for each output
 * stream. startProcess spawns the wrapped argv and starts the threads; readOutput cuts the bytes
 * into lines and passes them to onLineLocked, while readErrors only gathers bytes. Both store
 * under mu_, and the waiting methods sleep on cv_ until a reader signals. status_ is not under
 * mu_, so signal, waitExit and endProcess count on a single controlling thread.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lumacord::testing {
namespace {

struct Pipe {
  int read = -1, write = -1;
};

bool makePipe(Pipe* p) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // The child gets its ends as dup2 copies, which do not carry this flag. A program that inherited
  // a spare write end would keep the reader from ever seeing end of file.
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  *p = {fds[0], fds[1]};
  return true;
}

// Resetting to -1 makes a second call do nothing, which endProcess relies on when it runs twice.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs argv with the given environment and stdin/stdout/stderr descriptors (-1: inherit);
// the child starts with default signal handling and an empty signal mask.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in, int out, int err, std::string* error) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once envText is complete: a growing vector moves its strings,
  // which would leave earlier pointers dangling.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so without these attributes the child would
  // start with whatever the test process had set.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself. argv is already wrapped here, so this reports a
  // missing wrapper program; a missing program behind it shows up later, as the wrapper's exit
  // status.
  if (rc != 0) {
    if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Tries the real wrapper on /bin/true, so unshare, the shell and ip all have to work for an empty
// answer.
std::string probeNetns() {
  std::string error;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid =
      spawn(netnsWrap({"/bin/true"}), cleanEnvironment(), devnull, devnull, devnull, &error);
  ::close(devnull);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0) {
    return "";
  }
  return "no network namespace can be made here (unshare -n needs root or CAP_SYS_ADMIN); "
         "programs under test never run outside one, so this test is skipped";
}

}  // namespace

std::vector<std::string> netnsWrap(const std::vector<std::string>& argv) {
  // The shell takes the first word after its script as $0 and the rest as $@: for /bin/sleep 3600
  // it execs /bin/sleep with 3600. If loopback cannot be brought up, the program is not started.
  std::vector<std::string> out = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                  "ip link set lo up && exec \"$0\" \"$@\""};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

const std::string& netnsUnavailable() {
  static const std::string why = probeNetns();
  return why;
}

std::map<std::string, std::string> cleanEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || kv.starts_with("LUMACORD_")) continue;
    // Nor the desktop session of whoever runs the tests: a core on Linux would otherwise switch
    // that desktop's real proxy settings (its desktop then counts as unknown: nothing changes).
    auto name = kv.substr(0, eq);
    if (name == "XDG_CURRENT_DESKTOP" || name == "KDE_SESSION_VERSION" ||
        name == "DBUS_SESSION_BUS_ADDRESS") {
      continue;
    }
    // Only the first equals sign separates: A=b=c gives the name A and the value b=c.
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

std::unique_ptr<Process> Process::start(Options opts, std::string* error) {
  auto p = std::unique_ptr<Process>(new Process());
  if (!p->startProcess(opts, error)) return nullptr;
  return p;
}

bool Process::startProcess(const Options& opts, std::string* error) {
  Pipe in, out, err;
  if (!makePipe(&in) || !makePipe(&out) || !makePipe(&err)) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Our copies of the child's ends are closed right after the spawn, because the readers see end
  // of file only when no write end is open any more.
  pid_ = spawn(opts.wrap(opts.argv), opts.env, in.read, out.write, err.write, error);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  // Stored before the check of pid_, so that the destructor closes them after a failed spawn too.
  in_ = in.write;
  out_ = out.read;
  err_ = err.read;
  if (pid_ < 0) return false;
  Pipe wake;
  if (!makePipe(&wake)) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead_ = wake.read;
  wakeWrite_ = wake.write;
  outReader_ = std::thread([this] { readOutput(); });
  errReader_ = std::thread([this] { readErrors(); });
  return true;
}

Process::~Process() { endProcess(); }

// The order matters: the kill closes the program's ends and so lets the readers finish,
// resumeOutput frees a parked reader that join would otherwise wait for forever, and the
// descriptors are closed only when no thread uses them.
void Process::endProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
  closeFd(in_);
  resumeOutput();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  closeFd(out_);
  closeFd(err_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

bool Process::sendRaw(std::string_view bytes) {
  // A pipe may take only part of the bytes, so the loop goes on with the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::closeInput() { closeFd(in_); }

void Process::readOutput() {
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (paused_) {
        parked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !paused_; });
        parked_ = false;
      }
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the output, so a pause wins over waiting data; that data stays in the pipe
    // for a later round.
    if (fds[1].revents) {  // a pause request: look at paused_ again
      (void)!::read(wakeRead_, buf, sizeof buf);
      continue;
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      outClosed_ = true;
      cv_.notify_all();
      return;
    }
    outBytes_.append(buf, static_cast<size_t>(n));
    // After "ab\ncd" the line is "ab" and lineStart_ is 3; "cd" waits for its line feed. If the
    // output ends first, it is found in output() but not in lines().
    for (size_t nl; (nl = outBytes_.find('\n', lineStart_)) != std::string::npos;) {
      lines_.push_back(outBytes_.substr(lineStart_, nl - lineStart_));
      lineStart_ = nl + 1;
      onLineLocked(lines_.back());
    }
    cv_.notify_all();
  }
}

void Process::readErrors() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      errClosed_ = true;
      cv_.notify_all();
      return;
    }
    errBytes_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Process::output() const {
  std::lock_guard lock(mu_);
  return outBytes_;
}

std::string Process::errorOutput() const {
  std::lock_guard lock(mu_);
  return errBytes_;
}

bool Process::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Closed output ends the wait early, since no further line can come; pred() is then asked once
  // more, so a last line still counts.
  cv_.wait_for(lock, timeout, [&] { return pred() || outClosed_; });
  return pred();
}

bool Process::waitOutputClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return outClosed_ && errClosed_; });
}

void Process::pauseOutput() {
  std::unique_lock lock(mu_);
  // Set before the wake byte is written, so the woken reader finds it. A reader that has seen the
  // end of the output never parks, hence the second condition in the wait.
  paused_ = true;
  (void)!::write(wakeWrite_, "p", 1);
  cv_.wait(lock, [&] { return parked_ || outClosed_; });
}

void Process::resumeOutput() {
  std::lock_guard lock(mu_);
  paused_ = false;
  cv_.notify_all();
}

size_t Process::unreadOutput() const {
  int n = 0;
  if (::ioctl(out_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

void Process::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after that.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Kept because a child can be reaped only once; later calls return the stored value. An end
      // by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

}  // namespace lumacord::testing
