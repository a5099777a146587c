// Buffered reading and writing over a connection.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/conn.h"
#include "util/encoding.h"

namespace lumacord::net {

// Not safe for concurrent use; one reading task owns it. `c` must outlive the reader.
class BufferedReader {
 public:
  BufferedReader(Conn& c, size_t size);

  // Like Conn::read, served from the buffer first. A read larger than the buffer with the
  // buffer empty goes straight to the connection.
  [[nodiscard]] Result<size_t> read(std::span<std::uint8_t> out);
  // Exactly out.size() bytes; kEof ("EOF" / "unexpected EOF") when the stream ends first.
  [[nodiscard]] Status readFull(std::span<std::uint8_t> out);
  // Waits until at least n bytes (n <= size) are buffered, without consuming them. Returns
  // them. kEof when the stream ends first.
  [[nodiscard]] Result<std::span<const std::uint8_t>> peek(size_t n);

  // Bytes held in the buffer that the caller has not consumed.
  size_t buffered() const { return end_ - start_; }
  std::span<const std::uint8_t> bufferedBytes() const {
    return {buf_.data() + start_, end_ - start_};
  }
  // Consumes n buffered bytes (n <= buffered()).
  void discard(size_t n) { start_ += n; }
  // Moves the unconsumed buffered bytes out.
  Bytes takeBuffered();

 private:
  // One read from the connection into the free part of the buffer.
  Status fill();

  Conn& c_;
  std::vector<std::uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// Not safe for concurrent use; one writing task owns it. `c` must outlive the writer.
class BufferedWriter {
 public:
  BufferedWriter(Conn& c, size_t size);
  [[nodiscard]] Status write(std::span<const std::uint8_t> data);
  [[nodiscard]] Status flush();
  size_t pending() const { return buf_.size(); }

 private:
  Conn& c_;
  size_t cap_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace lumacord::net
