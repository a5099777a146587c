/*
 * Runs TLS client and server sessions on top of an already connected TcpConn. tlsConnect and
 * tlsAccept make an SSL object from a shared config, bind it to the socket's descriptor, move both
 * into a TlsConn and finish the handshake before handing the connection out. The handshake, read,
 * write and closeWrite share one loop: call OpenSSL under mu_, and on WANT_READ or WANT_WRITE drop
 * the lock, wait for the socket and call again. On the client, verifyPeer is called back from
 * inside the handshake and leaves its reason for a refusal in a HandshakeState.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <mutex>

#include "util/ip.h"

namespace lumacord::net {
namespace {

// Text of the first error on this thread's OpenSSL error queue (clears the queue).
std::string sslErrorText(const char* op, int sslErr) {
  // Tries the most detailed source first: the error queue, then errno, then a plain end of
  // connection, and last the bare code. With an empty queue, op "tls" and SSL_ERROR_SSL (1), the
  // text is "tls: TLS error 1".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(op) + ": " + buf;
  }
  // The connection's methods set errno to 0 before each SSL call, so a nonzero value here comes
  // from after that point and not from some older failure.
  if (sslErr == SSL_ERROR_SYSCALL && errno != 0) return errnoText(op, errno);
  if (sslErr == SSL_ERROR_SYSCALL || sslErr == SSL_ERROR_ZERO_RETURN) {
    return std::string(op) + ": connection closed by peer";
  }
  return std::string(op) + ": TLS error " + std::to_string(sslErr);
}

// Per-connection state the certificate callback reaches through the SSL object.
struct HandshakeState {
  // Borrowed from the config given to tlsConnect; read by verifyPeer during the handshake.
  const TlsClientConfig::Impl* cfg = nullptr;
  std::string failure;  // set by the callback when it rejects the peer
};

// Owns both the TCP connection and the SSL object. OpenSSL works on the descriptor directly,
// bypassing TcpConn::read and write, so this class keeps its own deadlines and reports the traffic
// itself through countMoved.
class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<TcpConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  // No other thread may still be inside a method here, since SSL_free runs without mu_. SSL_set_fd
  // leaves the descriptor's ownership alone, so closing it is up to tcp_.
  ~TlsConn() override {
    tcp_->close();
    SSL_free(ssl_);
  }

  // Drives SSL_connect / SSL_accept to completion.
  Status handshake(bool client, Deadline deadline) {
    // Held until the method returns, so the descriptor passed to waitReady stays in use across
    // every round of the loop.
    auto use = tcp_->socket().use();
    if (!use) return fail(closedError());
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
        // could turn a harmless WANT_READ into a failure. It must also run on the same thread,
        // before any other OpenSSL call.
        ERR_clear_error();
        errno = 0;
        rc = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        tallyLocked();
      }
      if (rc == 1) return {};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // OpenSSL says which direction it is stuck on, and that need not match the operation: a
        // read may have to wait for POLLOUT and a write for POLLIN.
        auto st = waitReady(use.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                            "tls handshake");
        if (!st) return st;
        if (tcp_->socket().closed()) return fail(closedError());
        continue;
      }
      return fail(sslErrorText("tls handshake", err));
    }
  }

  SSL* ssl() { return ssl_; }

  // Adds what OpenSSL read from and wrote to the socket since the last call to the TCP
  // connection's tally, if it has one. REQUIRES: mu_ held (the counters move with SSL calls).
  void tallyLocked() {
    // BIO counters are running totals, so only the difference is reported: a total of 5000 after
    // an earlier 3000 adds 2000. tallied_ starts at zero, which makes the first call include
    // handshake bytes from the very start. The totals are of encrypted bytes on the socket, not of
    // payload.
    if (tcp_->tally() == nullptr) return;
    std::uint64_t rd = BIO_number_read(SSL_get_rbio(ssl_));
    std::uint64_t wr = BIO_number_written(SSL_get_wbio(ssl_));
    tcp_->countMoved(rd - tallied_.rx, wr - tallied_.tx);
    tallied_ = {rd, wr};
  }

  Result<size_t> read(std::span<std::uint8_t> buf) override {
    auto use = tcp_->socket().use();
    if (!use) return fail(closedError());
    // Zero also stands for end of stream below, so a caller passing an empty buffer cannot tell
    // the two apart.
    if (buf.empty()) return 0;
    for (;;) {
      Deadline d = deadlines_.read();
      // Checked before each attempt, so an expired deadline fails the read even when decrypted
      // data is waiting.
      if (d != kNoDeadline && d <= std::chrono::steady_clock::now()) {
        return fail(timeoutError("read"));
      }
      size_t got = 0;
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        errno = 0;
        rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        // Hand out whatever else has already arrived (read-ahead holds several records), so
        // that a caller with a large buffer gets it in one call and one lock.
        while (rc == 1 && got < buf.size() && SSL_has_pending(ssl_) == 1) {
          size_t more = 0;
          if (SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &more) != 1) {
            ERR_clear_error();  // reported by the next call, if it persists
            break;
          }
          got += more;
        }
        tallyLocked();
      }
      // Comes before the result is looked at: once close() has been called, even a successful read
      // reports the closed error and its bytes are dropped.
      if (tcp_->socket().closed()) return fail(closedError());
      if (rc == 1) return got;
      // The peer has ended its sending side; this is the normal end of stream.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto st = waitReady(use.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d, "read");
        if (!st) return fail(st.error());
        continue;
      }
      return fail(sslErrorText("read", err));
    }
  }

  // Returns success only when all of data has been accepted by OpenSSL. After an error or timeout
  // an earlier part may already have been sent, and the Status does not say how much.
  Status write(std::span<const std::uint8_t> data) override {
    auto use = tcp_->socket().use();
    if (!use) return fail(closedError());
    while (!data.empty()) {
      Deadline d = deadlines_.write();
      if (d != kNoDeadline && d <= std::chrono::steady_clock::now()) {
        return fail(timeoutError("write"));
      }
      size_t done = 0;
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        errno = 0;
        rc = SSL_write_ex(ssl_, data.data(), data.size(), &done);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        tallyLocked();
      }
      if (tcp_->socket().closed()) return fail(closedError());
      if (rc == 1) {
        // Partial writes are enabled, so one call may take a single record: of 40000 bytes the
        // first may take 16384, leaving 23616 for the next rounds. The lock is released in
        // between, which lets a reader in.
        data = data.subspan(done);
        continue;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto st = waitReady(use.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d, "write");
        if (!st) return st;
        continue;
      }
      return fail(sslErrorText("write", err));
    }
    return {};
  }

  bool canCloseWrite() const override { return true; }

  // Sends close_notify; the peer reads end of stream and this side can still read.
  Status closeWrite() override {
    auto use = tcp_->socket().use();
    if (!use) return fail(closedError());
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        errno = 0;
        rc = SSL_shutdown(ssl_);
        err = rc >= 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        tallyLocked();
      }
      // 0 means our close_notify is out but the peer's has not come in yet, 1 that both are done.
      // Either is enough, as this call does not wait for the peer.
      if (rc >= 0) return {};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto st = waitReady(use.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                            deadlines_.write(), "close");
        if (!st) return st;
        continue;
      }
      return fail(sslErrorText("close", err));
    }
  }

  // Sends no close_notify and does not take mu_, so it need not wait for a reader or writer; they
  // notice through socket().closed().
  void close() override { tcp_->close(); }
  void setReadDeadline(Deadline d) override { deadlines_.setRead(d); }
  void setWriteDeadline(Deadline d) override { deadlines_.setWrite(d); }
  std::string localAddr() const override { return tcp_->localAddr(); }
  std::string remoteAddr() const override { return tcp_->remoteAddr(); }

 private:
  std::unique_ptr<TcpConn> tcp_;
  std::mutex mu_;  // guards every call on ssl_
  SSL* ssl_;
  struct {
    std::uint64_t rx = 0, tx = 0;
  } tallied_;  // guarded by mu_: the socket BIO's counters at the last tallyLocked
  DeadlinePair deadlines_;
};

SSL_CTX* newContext(bool client) {
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that drops TCP without close_notify is treated as
  // having sent one, so read() returns 0 instead of an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes give write() its progress after each record. The moving buffer mode lifts
  // OpenSSL's demand that a retried write pass the same buffer address; the contents must still be
  // the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!client) SSL_CTX_set_num_tickets(ctx, 0);  // nobody resumes sessions here
  // Read-ahead with a 64 KiB buffer lets one socket read fetch several records, which the inner
  // loop of read() then empties.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 65536);
  return ctx;
}

}  // namespace

// Owns ctx from the moment make() assigns it, so its early returns free it too; SSL_CTX_free
// ignores null.
struct TlsClientConfig::Impl {
  TlsClientOptions opts;
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

// Runs inside the handshake once the server's certificate has arrived. Returning 0 aborts
// the handshake with a certificate alert.
int verifyPeer(X509_STORE_CTX* store, void* /*arg*/) {
  // Runs on the thread inside handshake(), with that connection's mu_ held, so checkLeaf must not
  // call back into the connection.
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* hs = static_cast<HandshakeState*>(SSL_get_app_data(ssl));
  const auto& opts = hs->cfg->opts;
  if (opts.verifyChain && X509_verify_cert(store) != 1) {
    hs->failure = std::string("certificate verify failed: ") +
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return 0;
  }
  if (opts.checkLeaf) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself. It is freed right after the
    // check, so checkLeaf must copy whatever it wants to keep. A missing or unencodable leaf
    // reaches it as empty bytes.
    int len = leaf ? i2d_X509(leaf, &der) : 0;
    std::span<const std::uint8_t> bytes;
    if (len > 0) bytes = {der, static_cast<size_t>(len)};
    auto st = opts.checkLeaf(bytes);
    OPENSSL_free(der);
    if (!st) {
      hs->failure = st.error().text;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

}  // namespace

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::make(TlsClientOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = newContext(true);
  if (impl->ctx == nullptr) return fail(sslErrorText("tls config", SSL_ERROR_SSL));
  if (opts.verifyChain) {
    SSL_CTX_set_default_verify_paths(impl->ctx);
    if (!opts.caFile.empty() &&
        SSL_CTX_load_verify_locations(impl->ctx, opts.caFile.c_str(), nullptr) != 1) {
      return fail(sslErrorText(("tls config " + opts.caFile).c_str(), SSL_ERROR_SSL));
    }
  }
  // The callback replaces OpenSSL's own chain check; it runs that check itself when asked.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(impl->ctx, verifyPeer, nullptr);
  impl->opts = std::move(opts);
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsServerConfig>> TlsServerConfig::make(std::string_view certPem,
                                                                     std::string_view keyPem) {
  SSL_CTX* ctx = newContext(false);
  if (ctx == nullptr) return fail(sslErrorText("tls config", SSL_ERROR_SSL));
  // From here cfg owns ctx, so each return below frees it.
  std::shared_ptr<const TlsServerConfig> cfg(new TlsServerConfig(ctx));

  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
  // SSL_CTX_use_certificate takes its own reference, so ours is dropped whether it worked or not.
  X509_free(cert);
  while (ok) {  // any further certificates form the chain
    X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // Ownership passes to ctx on success only, hence the free on failure. A leaf followed by two
    // chain certificates makes three passes, the last finding nothing.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  BIO_free(cb);
  ERR_clear_error();  // the loop above ends on a "no start line" error
  if (!ok) return fail("tls config: certificate unreadable");

  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) return fail(sslErrorText("tls config: key unreadable", SSL_ERROR_SSL));
  // Compares against the certificate loaded above, so the certificate has to be in place first.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return fail(sslErrorText("tls config: key does not match certificate", SSL_ERROR_SSL));
  }
  return cfg;
}

Result<std::unique_ptr<Conn>> tlsConnect(std::unique_ptr<TcpConn> tcp, const TlsClientConfig& cfg,
                                         Deadline deadline) {
  const auto& impl = cfg.impl();
  // The SSL takes its own reference to the context, so cfg has to outlive only this call.
  SSL* ssl = SSL_new(impl.ctx);
  if (ssl == nullptr) return fail(sslErrorText("tls", SSL_ERROR_SSL));
  int fd;
  {
    auto use = tcp->socket().use();
    if (!use) {
      // No TlsConn owns ssl yet, so it is freed by hand; after the make_unique below, the
      // destructor does it.
      SSL_free(ssl);
      return fail(closedError());
    }
    fd = use.fd();
  }
  // The TlsConn keeps the socket alive (and in use) for every call that touches ssl.
  SSL_set_fd(ssl, fd);
  auto conn = std::make_unique<TlsConn>(std::move(tcp), ssl);
  HandshakeState hs{&impl, {}};
  SSL_set_app_data(ssl, &hs);
  const std::string& name = impl.opts.serverName;
  // The TLS server name extension carries host names only, so an IP literal is left out.
  if (!name.empty() && !IpAddr::parse(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  // The name is compared inside X509_verify_cert, which verifyPeer calls only with verifyChain; a
  // mismatch shows up as a failed verification.
  if (impl.opts.verifyChain && !name.empty()) SSL_set1_host(ssl, name.c_str());
  SSL_set_connect_state(ssl);

  auto st = conn->handshake(true, deadline);
  // hs lives on this stack frame while ssl lives on in conn, so the pointer must not stay behind.
  SSL_set_app_data(ssl, nullptr);
  if (!st) {
    conn->close();
    // The callback's own reason comes first; OpenSSL's error would only say that verification
    // failed.
    if (!hs.failure.empty()) return fail(hs.failure);
    return fail(st.error());
  }
  // TLS 1.3 servers always send a certificate, so the callback has run; a peer that somehow
  // sent none still meets the leaf check, with empty bytes.
  if (SSL_get0_peer_certificate(ssl) == nullptr && impl.opts.checkLeaf) {
    auto check = impl.opts.checkLeaf({});
    if (!check) {
      conn->close();
      return fail(check.error());
    }
  }
  return conn;
}

Result<std::unique_ptr<Conn>> tlsAccept(std::unique_ptr<TcpConn> tcp, const TlsServerConfig& cfg,
                                        Deadline deadline) {
  SSL* ssl = SSL_new(cfg.ctx());
  if (ssl == nullptr) return fail(sslErrorText("tls", SSL_ERROR_SSL));
  int fd;
  {
    auto use = tcp->socket().use();
    if (!use) {
      SSL_free(ssl);
      return fail(closedError());
    }
    fd = use.fd();
  }
  SSL_set_fd(ssl, fd);
  auto conn = std::make_unique<TlsConn>(std::move(tcp), ssl);
  SSL_set_accept_state(ssl);
  // The deadline covers the handshake alone and is not kept for later reads and writes.
  auto st = conn->handshake(false, deadline);
  if (!st) {
    conn->close();
    return fail(st.error());
  }
  return conn;
}

}  // namespace lumacord::net
