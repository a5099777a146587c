// A connection over fixed bytes for fuzz targets: reads hand the bytes out in pieces of
// changing size (so buffered readers meet every split), then end of stream; writes are
// discarded; deadlines are ignored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/conn.h"

namespace lumacord::fuzzing {

class ByteConn final : public net::Conn {
 public:
  explicit ByteConn(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    static constexpr std::size_t kPieces[] = {1, 7, 16, 3, 4096, 17, 65536};
    std::size_t n = std::min({buf.size(), data_.size() - at_, kPieces[reads_++ % 7]});
    if (n > 0) std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  Status write(std::span<const std::uint8_t>) override { return {}; }
  void close() override {}
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string localAddr() const override { return "fuzz:0"; }
  std::string remoteAddr() const override { return "fuzz:1"; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace lumacord::fuzzing
