// TLS over TCP (OpenSSL). A TLS connection is safe for one reading and one writing thread at
// the same time: every call on the OpenSSL object is made under the connection's own lock,
// with the socket non-blocking, and waiting for readiness happens outside that lock.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/conn.h"
#include "net/tcp.h"

struct ssl_ctx_st;

namespace lumacord::net {

// Checks the peer's leaf certificate (DER bytes; empty when the peer sent none). An error
// fails the handshake and its text is what the connect call returns.
using LeafCheck = std::function<Status(std::span<const std::uint8_t> leafDer)>;

struct TlsClientOptions {
  std::string serverName;   // sent in the handshake (SNI unless an IP literal)
  bool verifyChain = true;  // false: no chain and no host-name verification
  std::string caFile;       // extra trusted CA bundle (PEM); empty: system roots only
  LeafCheck checkLeaf;      // optional, runs after chain verification
};

// Immutable client settings, shared by many connections. Minimum version TLS 1.3.
class TlsClientConfig {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const TlsClientConfig>> make(TlsClientOptions opts);
  ~TlsClientConfig();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Immutable server settings from PEM text (the certificate may be followed by its chain).
// Minimum version TLS 1.3.
class TlsServerConfig {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const TlsServerConfig>> make(std::string_view certPem,
                                                                           std::string_view keyPem);
  ~TlsServerConfig();
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  explicit TlsServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Runs the client handshake over tcp, bounded by `deadline`. On failure the TCP connection
// is closed.
[[nodiscard]] Result<std::unique_ptr<Conn>> tlsConnect(std::unique_ptr<TcpConn> tcp,
                                                       const TlsClientConfig& cfg,
                                                       Deadline deadline);
// Runs the server handshake over tcp, bounded by `deadline`.
[[nodiscard]] Result<std::unique_ptr<Conn>> tlsAccept(std::unique_ptr<TcpConn> tcp,
                                                      const TlsServerConfig& cfg,
                                                      Deadline deadline);

}  // namespace lumacord::net
