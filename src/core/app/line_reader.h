// Reads the control channel's input one line at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumacord::core {

// Not safe for concurrent use; the command loop owns it.
class LineReader {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;
  // A line together with its line feed must fit into this many bytes.
  static constexpr size_t kMaxLine = 1024 * 1024;

  enum class Status {
    kLine,     // *line holds the next line
    kEnd,      // input ended (a last line without line feed was returned before)
    kTooLong,  // a line does not fit into kMaxLine bytes; input is not read further
    kFailed,   // reading failed
  };

  // fd is read with read(2) and must stay open while the reader is used. maxLine is for
  // tests; the command loop uses kMaxLine.
  explicit LineReader(int fd, size_t maxLine = kMaxLine);

  // The next line without its line feed and without one carriage return directly before
  // it. The view is valid until the next call. A last line without a line feed counts; an
  // empty remainder at the end of input does not.
  Status next(std::string_view* line);

 private:
  // Reads more input into buf_. Returns bytes read (0 at end), or -1 on failure.
  long fill();

  const int fd_;
  const size_t maxLine_;
  std::string buf_;     // grows from kInitialBuffer up to maxLine_
  size_t start_ = 0;    // first unconsumed byte
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after start_ already searched for a line feed
  bool eof_ = false;
};

}  // namespace lumacord::core
