/*
 * Reads go through a window, start_ to end_, of one fixed buffer: consuming moves start_, a
 * connection read moves end_, and leftovers slide to the front when room runs out. Writes gather
 * until the next piece would overflow the capacity, then go out in order. Bytes still gathered
 * reach the connection only through flush.
 */
#include "net/buffered.h"

#include <cstring>

namespace lumacord::net {

BufferedReader::BufferedReader(Conn& c, size_t size) : c_(c), buf_(size == 0 ? 1 : size) {}

Status BufferedReader::fill() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size() && start_ > 0) {  // slide the rest to the front to make room
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = c_.read(std::span(buf_).subspan(end_));
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrorKind::kEof, "EOF");
  end_ += *n;
  return {};
}

Result<size_t> BufferedReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (buffered() == 0) {
    // Bypasses the buffer only when it is empty, as newer bytes would otherwise overtake buffered
    // ones.
    if (out.size() >= buf_.size()) return c_.read(out);
    start_ = end_ = 0;
    auto n = c_.read(buf_);
    if (!n || *n == 0) return n;
    end_ = *n;
  }
  // May return fewer bytes than asked for: buffered bytes are handed out without waiting for more.
  size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Status BufferedReader::readFull(std::span<std::uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = read(out.subspan(got));
    if (!n) return fail(n.error());
    // The bytes read before the end are already consumed and lie in out.
    if (*n == 0) return fail(ErrorKind::kEof, got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

Result<std::span<const std::uint8_t>> BufferedReader::peek(size_t n) {
  if (n > buf_.size()) return fail("peek: larger than the buffer");
  while (buffered() < n) {
    // With size 10, start_ 6 and end_ 9, peek(5) finds room for 4, so the 3 bytes move to the
    // front. This also leaves fill() a non-empty span to read into.
    if (buf_.size() - start_ < n) {  // not enough room behind start_: slide
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (auto st = fill(); !st) {
      if (st.error().is(ErrorKind::kEof) && buffered() > 0) {
        return fail(ErrorKind::kEof, "unexpected EOF");
      }
      return fail(st.error());
    }
  }
  // The view points into the buffer, so a later refill or slide overwrites it.
  return std::span<const std::uint8_t>(buf_.data() + start_, n);
}

Bytes BufferedReader::takeBuffered() {
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
            buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  start_ = end_ = 0;
  return out;
}

BufferedWriter::BufferedWriter(Conn& c, size_t size) : c_(c), cap_(size == 0 ? 1 : size) {
  buf_.reserve(cap_);
}

Status BufferedWriter::write(std::span<const std::uint8_t> data) {
  if (buf_.size() + data.size() <= cap_) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  // With capacity 10 and 6 bytes held, 5 more flush the 6 first, which keeps the order.
  if (auto st = flush(); !st) return st;
  if (data.size() >= cap_) return c_.write(data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

Status BufferedWriter::flush() {
  if (buf_.empty()) return {};
  auto st = c_.write(buf_);
  // Cleared even when the write failed, so a later flush does not send these bytes again.
  buf_.clear();
  return st;
}

}  // namespace lumacord::net
