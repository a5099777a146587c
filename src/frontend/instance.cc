/*
 * Decides whether this process listens on the socket in a folder or gets an address from the
 * process that already does. claimInstance() checks the folder, takes the lock, then either asks
 * as a client through askForAddress() or returns a listening InstanceServer. That server's start()
 * runs serve() on a thread, which passes one connection at a time to answer() until stop() wakes
 * it through a pipe. Both ends compare the peer's uid with their own effective uid before an
 * address is requested or given out.
 */
#include "frontend/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/socket_options.h"
#include "util/file.h"

namespace lumacord::frontend {
namespace {

constexpr char kSocketName[] = "app.sock";
// Apart from the socket, because the socket file is unlinked and made anew, while a lock works
// only if every start opens the same file. Nothing here removes this one.
constexpr char kLockName[] = "app.lock";
constexpr size_t kMaxLine = 512;
// A client of this user that connects and then says nothing is given up after this long, so
// it cannot hold up the next one.
constexpr std::chrono::seconds kClientWait{5};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = o.release();
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The field is -1 before close() runs, so a number the system may reuse at once is not closed a
  // second time by the destructor.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A file or folder this user may trust: owned by them and closed to others.
Status checkPrivate(const std::string& path, const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) {
    return fail(path + " gehört einem anderen Benutzer (uid " + std::to_string(st.st_uid) +
                "); lumacord nutzt " + what + " nicht");
  }
  // A single bit for group or others is enough to fail: 0750 & 077 leaves 050, while 0700 and 0600
  // leave 0.
  if ((st.st_mode & 077) != 0) {
    return fail(path + " ist für andere Benutzer offen (Modus " + modeText(st.st_mode) +
                "); lumacord nutzt " + what + " nur, wenn nur der Besitzer zugreifen kann");
  }
  return {};
}

// A blocking socket (reads and writes bounded by setTimeout) from the platform's
// non-blocking, close-on-exec one.
Result<Fd> blockingSocket(Result<int> fd) {
  if (!fd) return fail(fd.error());
  Fd out(*fd);
  if (::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return fail(errnoText("fcntl", errno));
  }
  platform::noSigpipe(out.get());
  return out;
}

void setTimeout(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs, as tv_usec must stay below one million. A wait of 0 would
  // mean no time limit to the kernel.
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. An expired send timeout shows up as -1 with
    // EAGAIN and counts as a failure.
    ssize_t n = ::send(fd, data.data(), data.size(), platform::sendFlags());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line without its "\n"; nullopt when the peer ends, errs or times out first, or the
// line is longer than kMaxLine.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  // With 512 bytes held one more is read: "\n" completes the line, anything else makes 513 and
  // ends the loop. Reading single bytes leaves whatever follows the line in the socket.
  while (line.size() <= kMaxLine) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the terminating NUL: with a sun_path of 108 bytes the longest path is
  // 107. A path cut short would name another file.
  if (path.size() >= sizeof addr.sun_path) {
    return fail("Der Pfad des Sockets ist zu lang: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The lock that makes checking and replacing the socket one step; released on close.
Result<Fd> takeLock(const std::string& folder) {
  std::string path = joinPath(folder, kLockName);
  // O_NOFOLLOW makes open() fail when the name is a symbolic link. Mode 0600 applies only to a
  // file created here; one that existed before is judged by checkPrivate() below.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errnoText(("open " + path).c_str(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("fstat", errno));
  if (Status s = checkPrivate(path, st, "die Datei"); !s) return fail(s.error());
  // Waits without limit while another start holds the lock. The lock belongs to this open file, so
  // it is also freed when the process dies.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errnoText(("flock " + path).c_str(), errno));
  }
  return fd;
}

// Asks the app at the other end of `fd` for a fresh address.
Result<std::string> askForAddress(int fd, std::chrono::milliseconds wait) {
  Result<uid_t> peer = peerUid(fd);
  if (!peer) return fail(peer.error());
  if (*peer != ::geteuid()) {
    return fail("Am Socket der App lauscht ein anderer Benutzer (uid " + std::to_string(*peer) +
                "); lumacord fragt ihn nicht");
  }
  setTimeout(fd, wait);
  if (!writeAll(fd, "open\n")) return fail(errnoText("Anfrage an die laufende App", errno));
  std::optional<std::string> line = readLine(fd);
  if (!line) return fail("Die laufende App antwortet nicht");
  if (line->starts_with("error ")) return fail("Die laufende App: " + line->substr(6));
  if (!line->starts_with("http://127.0.0.1:")) return fail("Die laufende App antwortet unklar");
  return *line;
}

Result<std::unique_ptr<InstanceServer>> listenAt(const std::string& path, const sockaddr_un& a) {
  Result<int> made = platform::newSocket(AF_UNIX, SOCK_STREAM);
  if (!made) return fail(made.error());
  Fd fd(*made);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return fail(errnoText(("bind " + path).c_str(), errno));
  }
  // The folder is closed to others already; the socket's own mode says the same.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    // Kept because unlink() may overwrite errno before the message is built.
    int err = errno;
    ::unlink(path.c_str());
    return fail(errnoText(("listen " + path).c_str(), err));
  }
  return std::make_unique<InstanceServer>(fd.release(), path);
}

}  // namespace

InstanceFolder chooseInstanceFolder(const char* runtimeDir, const char* tmpDir, uid_t uid) {
  // A relative path would depend on the working directory, so it is treated like a missing one.
  // With neither folder usable, uid 1000 gets /tmp/lumacord-1000; the uid keeps users apart in a
  // shared folder.
  if (runtimeDir != nullptr && runtimeDir[0] == '/') {
    return {joinPath(runtimeDir, "lumacord"), ""};
  }
  std::string base = tmpDir != nullptr && tmpDir[0] == '/' ? tmpDir : "/tmp";
  std::string path = joinPath(base, "lumacord-" + std::to_string(uid));
  return {path, "XDG_RUNTIME_DIR ist nicht gesetzt: der Socket der App liegt in " + path};
}

Status prepareInstanceFolder(const std::string& path) {
  // An entry that exists already is no error yet, as the checks below cover both cases. Only the
  // last component is created, so the parent must exist.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errnoText(("mkdir " + path).c_str(), errno));
  }
  struct stat st {};
  // lstat() looks at the entry itself, so a symbolic link to a folder fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoText(("lstat " + path).c_str(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(path + " ist kein Ordner; lumacord nutzt ihn nicht");
  return checkPrivate(path, st, "den Ordner");
}

Result<uid_t> peerUid(int fd) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return fail(errnoText("getpeereid", errno));
  return uid;
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(errnoText("SO_PEERCRED", errno));
  }
  return cred.uid;
#endif
}

Result<InstanceClaim> claimInstance(const std::string& folder,
                                    std::chrono::milliseconds answerWait) {
  if (Status s = prepareInstanceFolder(folder); !s) return fail(s.error());
  // Held until this function returns, unless it is reset below. When this process becomes the
  // server, its socket therefore listens before the next start can look at it.
  Result<Fd> lock = takeLock(folder);
  if (!lock) return fail(lock.error());
  std::string path = joinPath(folder, kSocketName);
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return fail(addr.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + " ist kein Socket; lumacord nutzt es nicht");
    if (Status s = checkPrivate(path, st, "den Socket"); !s) return fail(s.error());
    Result<Fd> fd = blockingSocket(platform::newSocket(AF_UNIX, SOCK_STREAM));
    if (!fd) return fail(fd.error());
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      lock->reset();  // the running app answers; others may check meanwhile
      Result<std::string> url = askForAddress(fd->get(), answerWait);
      if (!url) return fail(url.error());
      return InstanceClaim{nullptr, *url};
    }
    // Only a refused connection is taken as proof that nobody listens any more; after another
    // error the file is left alone.
    if (errno != ECONNREFUSED) return fail(errnoText(("connect " + path).c_str(), errno));
    // The app that made it has ended without removing it.
    if (::unlink(path.c_str()) != 0) return fail(errnoText(("unlink " + path).c_str(), errno));
  } else if (errno != ENOENT) {
    return fail(errnoText(("lstat " + path).c_str(), errno));
  }
  Result<std::unique_ptr<InstanceServer>> server = listenAt(path, *addr);
  if (!server) return fail(server.error());
  return InstanceClaim{std::move(*server), ""};
}

InstanceServer::InstanceServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

InstanceServer::~InstanceServer() { stop(); }

Status InstanceServer::start(std::function<std::optional<std::string>()> freshUrl) {
  // fd_ is -1 after stop(), so a stopped server cannot be started again.
  if (thread_.joinable() || fd_ < 0) return fail("InstanceServer: schon gestartet");
  Result<std::pair<int, int>> wake = platform::newPipe();
  if (!wake) return fail(wake.error());
  wake_[0] = wake->first;
  wake_[1] = wake->second;
  // Set before the thread exists, because serve() reads it without a lock. It runs on that thread
  // and must not call stop(), which would join the thread it runs on.
  freshUrl_ = std::move(freshUrl);
  thread_ = std::thread([this] { serve(); });
  return {};
}

// Joins the thread before closing any descriptor, because serve() polls them; a client being
// answered is finished first. A second call, such as the destructor's after an explicit stop(),
// finds nothing left to do.
void InstanceServer::stop() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  // Removed only while it is still this server's socket, not one a later app put there.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so stop() wins over clients still in the queue.
    if (fds[1].revents != 0) return;
    Result<int> accepted = platform::acceptSocket(fd_);
    if (!accepted && accepted.error().kind != ErrorKind::kTimeout) {
      // Out of descriptors, say: try again later rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // A kTimeout from acceptSocket() gets here too: blockingSocket() passes the error on, conn
    // holds no socket and the loop goes back to poll().
    Result<Fd> conn = blockingSocket(std::move(accepted));
    if (conn) answer(conn->get());
  }
}

void InstanceServer::answer(int conn) const {
  setTimeout(conn, kClientWait);
  Result<uid_t> peer = peerUid(conn);
  if (!peer || *peer != ::geteuid()) {
    // Only the user who runs the app gets an address.
    (void)writeAll(conn,
                   "error Nur der Benutzer, der die App gestartet hat, bekommt eine "
                   "Adresse\n");
    return;
  }
  std::optional<std::string> line = readLine(conn);
  if (!line) return;
  if (*line != "open") {
    (void)writeAll(conn, "error unbekannte Anfrage\n");
    return;
  }
  // Asked for only now, so a refused or malformed request does not make an address.
  std::optional<std::string> url = freshUrl_();
  (void)writeAll(conn, url ? *url + "\n"
                           : std::string("error Die App wird gerade beendet; danach lumacord "
                                         "noch einmal starten\n"));
}

}  // namespace lumacord::frontend
