#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace lumacord {

std::string errnoText(const char* op, int err) {
  char buf[256];
  // strerror_r: GNU returns a pointer, POSIX fills buf; handle both.
  auto r = strerror_r(err, buf, sizeof buf);
  const char* msg;
  if constexpr (std::is_same_v<decltype(r), char*>) {
    msg = r;
  } else {
    msg = (r == 0) ? buf : "unknown error";
  }
  return std::string(op) + ": " + msg;
}

Error errnoError(const char* op, int err) {
  return Error(err == ETIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther, errnoText(op, err));
}

}  // namespace lumacord
