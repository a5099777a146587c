// One app per user: the running app listens on a Unix socket in the user's runtime folder,
// and a second start asks it for a fresh address (one line each way) instead of starting a
// second core. The folder must be the user's own with mode 0700, the socket 0600; both ends
// check the other's user through the kernel's peer credentials.
//
// Protocol: the client sends "open\n"; the app answers "http://127.0.0.1:PORT/?token=CODE\n"
// (a one-time address) or "error TEXT\n".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"

namespace lumacord::frontend {

struct InstanceFolder {
  std::string path;
  std::string notice;  // set when the folder is a fallback: says which and why
};

// $XDG_RUNTIME_DIR/lumacord when runtimeDir is an absolute path; otherwise the fallback
// (tmpDir when absolute, else /tmp)/lumacord-UID, which prepareInstanceFolder checks as
// strictly as any other.
InstanceFolder chooseInstanceFolder(const char* runtimeDir, const char* tmpDir, uid_t uid);

// Creates path (mode 0700) when missing and checks it: a real folder (no link), owned by
// this user, closed to everyone else. The error says which check failed.
Status prepareInstanceFolder(const std::string& path);

// The uid of the process at the other end of a connected Unix socket.
Result<uid_t> peerUid(int fd);

// The running app's side: listens from creation, answers from start() until stop().
class InstanceServer {
 public:
  // Takes the listening socket `fd` bound at `path`.
  InstanceServer(int fd, std::string path);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  const std::string& path() const { return path_; }
  // Answers every connection of this user with freshUrl() on a thread of its own (requests
  // that arrived before wait in the socket's queue); nullopt from it: the app is ending, and
  // the asking start is told so.
  Status start(std::function<std::optional<std::string>()> freshUrl);
  // Stops answering and removes the socket file (when it is still this server's).
  void stop();

 private:
  void serve();
  void answer(int conn) const;

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::function<std::optional<std::string>()> freshUrl_;
  std::thread thread_;
};

// What claimInstance found: either this process is now the one app (server set), or an app
// runs already and sent a fresh address (url).
struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;
  std::string url;
};

// Under a lock in `folder`: asks the app that listens on its socket for an address, or
// (no socket, or a stale one whose app has ended: connect refused) replaces the socket with
// a listening one of this process. Refuses a socket file of another user or with a wider
// mode. `answerWait` bounds the wait for the running app's answer.
Result<InstanceClaim> claimInstance(const std::string& folder,
                                    std::chrono::milliseconds answerWait);

}  // namespace lumacord::frontend
