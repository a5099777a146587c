// A client connection whose first incoming bytes come from elsewhere: bytes the proxy already
// read ahead, or a rewritten request head, delivered before the rest of the client's stream.
#pragma once

#include <memory>

#include "net/conn.h"
#include "util/encoding.h"

namespace lumacord::core {

// Reading returns the prefix first, then reads the wrapped connection. Writing, closing,
// addresses and deadlines go straight to the wrapped connection; half-closing shuts its
// sending side when it can, and otherwise does nothing and succeeds. Like the wrapped
// connection, safe for one reader and one writer at a time (the prefix is the reader's).
class PrefConn final : public net::Conn {
 public:
  PrefConn(std::unique_ptr<net::Conn> conn, Bytes prefix)
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

  Result<size_t> read(std::span<std::uint8_t> buf) override;
  Status write(std::span<const std::uint8_t> data) override { return conn_->write(data); }
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override;
  void close() override { conn_->close(); }
  void setReadDeadline(net::Deadline d) override { conn_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) override { conn_->setWriteDeadline(d); }
  std::string localAddr() const override { return conn_->localAddr(); }
  std::string remoteAddr() const override { return conn_->remoteAddr(); }

 private:
  const std::unique_ptr<net::Conn> conn_;
  Bytes prefix_;
  size_t off_ = 0;  // bytes of prefix_ already read
};

// The connection to carry: conn itself when prefix is empty, else conn behind prefix.
std::unique_ptr<net::Conn> withPrefix(std::unique_ptr<net::Conn> conn, Bytes prefix);

}  // namespace lumacord::core
