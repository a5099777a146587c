// The single-instance socket with real Unix sockets in a temporary folder: a second start
// gets an address, a stale socket is replaced, and folders, sockets and peers of another
// user (as far as a test can make them) are refused.
#include "frontend/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>

#include "e2e/temp_dir.h"

namespace lumacord::frontend {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The ownership cases below spell this number out in their expected refusal text, so the two must
// change together.
constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a link is not followed to its target. If the call fails,
  // the zero-filled struct makes the result 0 and the caller's mode checks fail too.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A socket file whose app has gone: bound, then closed without removing it.
void makeStaleSocket(const std::string& path, mode_t mode) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // bind creates the socket file and closing the descriptor leaves it behind. Nothing ever listens
  // on it, so a later connect is refused, just as after a crash.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // The mode bind gives the file depends on the umask, so the wanted one is set explicitly.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Each test gets its own temporary folder, so no socket or lock of one test can meet another's.
// The lumacord folder inside it does not exist yet: a test that needs it before the first claim
// has to make it.
class InstanceTest : public ::testing::Test {
 protected:
  std::string folder() const { return tmp_.path() + "/lumacord"; }
  std::string socketPath() const { return folder() + "/app.sock"; }

  // Makes this test the running app, answering with numbered addresses.
  std::unique_ptr<InstanceServer> becomeApp() {
    // A successful claim holds either a server, when this process is the app, or the address of
    // the app already running. Here it must be the server, with the address left empty.
    auto claim = claimInstance(folder(), 10s);
    EXPECT_TRUE(claim) << claim.error().text;
    // Expectations do not end a helper that returns a value, so failure is passed on as null and
    // callers must check the pointer before using it.
    if (!claim || !claim->server) return nullptr;
    EXPECT_TRUE(claim->url.empty());
    // The callback uses the fixture, so the server must not outlive it. The tests keep the server
    // in a local variable, which is gone before the fixture is.
    EXPECT_TRUE(claim->server->start([this] { return address(++asked_); }));
    return std::move(claim->server);
  }
  static std::string address(int n) { return "http://127.0.0.1:1/?token=" + std::to_string(n); }

  TempDir tmp_;
  // Atomic because the callback counts while the test's own thread is waiting inside claimInstance
  // for the answer.
  std::atomic<int> asked_ = 0;
};

TEST_F(InstanceTest, ASecondStartGetsAFreshAddressOfTheRunningApp) {
  auto app = becomeApp();
  ASSERT_TRUE(app);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(modeOf(folder()) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(socketPath())));
  EXPECT_EQ(modeOf(socketPath()) & 07777, 0600u);
  // Two rounds show that the callback runs anew for each start: an address kept from the first
  // would still end in 1 when 2 is expected.
  for (int n : {1, 2}) {
    auto second = claimInstance(folder(), 10s);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(second->server);
    EXPECT_EQ(second->url, address(n));
  }
  // The app's end removes its socket; the next start is the app again.
  app->stop();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_TRUE(becomeApp());
}

TEST_F(InstanceTest, AStartDuringTheAppsOwnStartWaitsForItsAnswer) {
  auto claim = claimInstance(folder(), 10s);
  ASSERT_TRUE(claim && claim->server);
  // The claim blocks until it is answered, so it needs a thread of its own. Its 20 s limit leaves
  // ample room after the 100 ms check below.
  auto second = std::async(std::launch::async, [&] { return claimInstance(folder(), 20s); });
  // The app answers only once it is ready; the second start waits in the socket's queue.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(claim->server->start([] { return address(7); }));
  auto got = second.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->url, address(7));
}

TEST_F(InstanceTest, AStartWhileTheAppEndsIsToldSo) {
  auto claim = claimInstance(folder(), 10s);
  ASSERT_TRUE(claim && claim->server);
  // An empty optional is how the callback says that there is no address to give any more.
  ASSERT_TRUE(claim->server->start([]() -> std::optional<std::string> { return std::nullopt; }));
  auto second = claimInstance(folder(), 10s);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("wird gerade beendet"), std::string::npos)
      << second.error().text;
}

TEST_F(InstanceTest, AStaleSocketIsReplaced) {
  // The folder has to exist with the right mode before the stale socket can be bound inside it.
  ASSERT_TRUE(prepareInstanceFolder(folder()));
  // Mode 0600 matters: a socket open to others is refused, not replaced, as the table in the next
  // test shows.
  makeStaleSocket(socketPath(), 0600);
  auto app = becomeApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(modeOf(socketPath()) & 07777, 0600u);
  auto second = claimInstance(folder(), 10s);
  ASSERT_TRUE(second) << second.error().text;
  // Number 1 shows that replacing the stale socket did not itself ask for an address.
  EXPECT_EQ(second->url, address(1));
}

TEST_F(InstanceTest, FoldersAndSocketsOthersCouldTouchAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> make;
    const char* error;  // part of the refusal
    bool rootOnly;
  };
  // Each entry spoils one property and keeps the others in order, so that the expected text names
  // the check that refused. The link, for example, points to a real folder of mode 0700, and only
  // looking at the link itself can reveal it.
  const Case cases[] = {
      {"folder open to others",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       "offen (Modus 0755)", false},
      {"folder of another user",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         (void)!::chown(f.c_str(), kNobody, kNobody);
       },
       "gehört einem anderen Benutzer (uid 65534)", true},
      {"folder is a link",
       [](const std::string& f) {
         ::mkdir((f + ".real").c_str(), 0700);
         (void)!::symlink((f + ".real").c_str(), f.c_str());
       },
       "kein Ordner", false},
      {"socket open to others",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         // The folder around it is a proper 0700 one, so the refusal has to come from the socket's
         // own mode.
         makeStaleSocket(f + "/app.sock", 0666);
       },
       "offen (Modus 0666)", false},
      {"socket of another user",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         makeStaleSocket(f + "/app.sock", 0600);
         (void)!::lchown((f + "/app.sock").c_str(), kNobody, kNobody);
       },
       "gehört einem anderen Benutzer", true},
      {"socket is a plain file",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         // With the common umask 022 this file gets mode 0644, yet the expected text is about its
         // type, so the type must be checked before the mode.
         std::FILE* fp = std::fopen((f + "/app.sock").c_str(), "w");
         std::fclose(fp);
       },
       "kein Socket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && ::geteuid() != 0) continue;  // only root can give a file away
    // A fresh folder for each case, since all of them build something different at the same path.
    TempDir tmp;
    std::string f = tmp.path() + "/lumacord";
    c.make(f);
    auto claim = claimInstance(f, 1s);
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().text.find(c.error), std::string::npos) << claim.error().text;
  }
}

// The reply a process of user `uid` gets from the socket at path (run in a child that drops
// to that user, so the test process keeps its own).
std::string replyAs(uid_t uid, const std::string& path, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The group goes first: once the user is dropped, the process has no right left to change its
    // group. For uid 0 both calls change nothing.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    // The child leaves with _exit, here and elsewhere, so that it runs none of the exit handlers
    // and flushes none of the buffered output it inherited from the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)!::write(fd, request.data(), request.size());
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(out[1], buf, n);
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading ends only when every write end of the pipe is closed, which is why the parent has just
  // closed its own. Reading comes before waitpid because a child blocked on a full pipe would
  // never exit.
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) reply.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed user change or connect must not pass for a refusal by the server, so it gets a text
  // that does not begin with "error ".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return reply;
}

TEST_F(InstanceTest, OnlyTheSameUserGetsAnAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A socket another user can reach (the real one is 0600 in a 0700 folder): the peer check
  // alone must keep the address from them.
  std::string open = tmp_.path() + "/open";
  // Others need search permission on the parent folder as well, or the connect would already fail
  // there.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask, so it is set again.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::string path = open + "/app.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  InstanceServer server(fd, path);
  ASSERT_TRUE(server.start([this] { return address(++asked_); }));

  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(replyAs(kNobody, path, "open\n").rfind("error ", 0), 0u);
  EXPECT_EQ(asked_, 0);
  // The test runs as root here, so uid 0 is the same user as the server's.
  EXPECT_EQ(replyAs(0, path, "open\n"), address(1) + "\n");
  EXPECT_EQ(replyAs(0, path, "gib mir alles\n"), "error unbekannte Anfrage\n");
  // Still 1: the unknown request was turned down without asking for an address.
  EXPECT_EQ(asked_, 1);
}

TEST(InstanceFolder, TheRuntimeFolderOrASafeFallbackThatSaysSo) {
  struct Case {
    const char* runtime;
    const char* tmp;
    std::string path;
    bool notice;
  };
  // Empty and relative values count as unset. With "run/user/1000" and "relativ" both are passed
  // over and /tmp is used. Only the fallbacks carry the uid in their name, and only they come with
  // a notice.
  const Case cases[] = {
      {"/run/user/1000", nullptr, "/run/user/1000/lumacord", false},
      {"/run/user/1000", "/var/tmp", "/run/user/1000/lumacord", false},
      {nullptr, nullptr, "/tmp/lumacord-1000", true},
      {"", "/var/tmp", "/var/tmp/lumacord-1000", true},
      {"run/user/1000", "relativ", "/tmp/lumacord-1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    InstanceFolder f = chooseInstanceFolder(c.runtime, c.tmp, 1000);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(!f.notice.empty(), c.notice);
    if (c.notice) {
      EXPECT_NE(f.notice.find(c.path), std::string::npos) << f.notice;
    }
  }
}

}  // namespace
}  // namespace lumacord::frontend
