/*
 * Cuts a byte stream into lines inside one reusable buffer. The unconsumed input lies between
 * start_ and end_; next searches it for a line feed, and when there is none calls fill and
 * searches again. A returned view points into that buffer, which only fill moves or grows, so the
 * view survives until a later call.
 */
#include "core/app/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumacord::core {

LineReader::LineReader(int fd, size_t maxLine)
    : fd_(fd), maxLine_(maxLine), buf_(std::min(kInitialBuffer, maxLine), '\0') {}

LineReader::Status LineReader::next(std::string_view* line) {
  for (;;) {
    const char* begin = buf_.data() + start_;
    size_t have = end_ - start_;
    if (const void* nl = std::memchr(begin + scanned_, '\n', have - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - begin);
      start_ += len + 1;
      scanned_ = 0;
      if (len > 0 && begin[len - 1] == '\r') --len;
      *line = std::string_view(begin, len);
      return Status::kLine;
    }
    // scanned_ counts from start_, so it stays right when fill moves the bytes, and a long line is
    // not searched again from its beginning.
    scanned_ = have;
    if (eof_) {
      if (have == 0) return Status::kEnd;
      start_ = end_;
      scanned_ = 0;
      size_t len = have;
      if (begin[len - 1] == '\r') --len;
      *line = std::string_view(begin, len);
      return Status::kLine;
    }
    // No line feed among `have` bytes: a line that has filled the largest buffer cannot
    // fit with its line feed.
    if (have >= maxLine_) return Status::kTooLong;
    long n = fill();
    if (n < 0) return Status::kFailed;
    if (n == 0) eof_ = true;
  }
}

long LineReader::fill() {
  if (start_ > 0) {  // move the unconsumed bytes to the front
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // next calls this with fewer than maxLine_ bytes pending, so there is room after this step. A
  // read of length zero would return 0 and pass for the end of input.
  if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, maxLine_));
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n >= 0) {
      end_ += static_cast<size_t>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return -1;
  }
}

}  // namespace lumacord::core
