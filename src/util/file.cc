#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumacord {

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const FileOwner* owner) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError(("open " + tmp).c_str(), errno));
  // An existing temporary file keeps its old mode through O_CREAT; enforce ours.
  ::fchmod(fd, mode);
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errnoError(("chown " + tmp).c_str(), e));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(errnoError(("write " + tmp).c_str(), e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
#if defined(F_FULLFSYNC)
  // Plain fsync on macOS leaves the data in the drive's cache; only this reaches the platter.
  if (::fcntl(fd, F_FULLFSYNC) != 0 && ::fsync(fd) != 0) {
#else
  if (::fsync(fd) != 0) {
#endif
    int e = errno;
    ::close(fd);
    return fail(errnoError(("sync " + tmp).c_str(), e));
  }
  if (::close(fd) != 0) return fail(errnoError(("close " + tmp).c_str(), errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errnoError(("rename " + tmp).c_str(), errno));
  }
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace lumacord
