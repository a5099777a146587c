/*
 * Hands out stored bytes before a wrapped connection's own stream, and leaves out the wrapper when
 * there are no bytes to put first.
 */
#include "core/proxy/pref_conn.h"

#include <algorithm>
#include <cstring>

namespace lumacord::core {

Result<size_t> PrefConn::read(std::span<std::uint8_t> buf) {
  if (off_ < prefix_.size()) {
    size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::memcpy(buf.data(), prefix_.data() + off_, n);
    off_ += n;
    // Resetting both makes the test above 0 < 0, so later reads go to the connection.
    if (off_ == prefix_.size()) {  // all handed out: release the memory
      prefix_ = Bytes();
      off_ = 0;
    }
    return n;
  }
  return conn_->read(buf);
}

Status PrefConn::closeWrite() {
  if (!conn_->canCloseWrite()) return {};
  return conn_->closeWrite();
}

std::unique_ptr<net::Conn> withPrefix(std::unique_ptr<net::Conn> conn, Bytes prefix) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefConn>(std::move(conn), std::move(prefix));
}

}  // namespace lumacord::core
