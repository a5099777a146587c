#include "core/uplink/server_identity.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "net/server_cert.h"
#include "net/tcp.h"
#include "util/encoding.h"
#include "util/ip.h"
#include "util/random.h"
#include "util/strings.h"

namespace lumacord::core {
Result<mux::ServerKey> serverKey(const ServerCfg& server) {
  auto bytes = hexDecode(server.key);
  if (!bytes || bytes->size() != mux::kKeyBytes) return fail("Schlüssel kaputt");
  mux::ServerKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

std::string serverAddress(const ServerCfg& server) {
  return joinHostPort(server.host, static_cast<int>(server.port));
}

Status checkPin(std::span<const std::uint8_t> leafDer, const std::string& pin) {
  if (leafDer.empty()) return fail("kein Zertifikat");
  if (net::certPin(leafDer) != toLowerAscii(pin)) return fail("falsches Server-Zertifikat");
  return {};
}

Result<std::shared_ptr<const net::TlsClientConfig>> tlsFor(const ServerCfg& server) {
  net::TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = false;
  o.checkLeaf = [pin = server.pin](std::span<const std::uint8_t> der) {
    return checkPin(der, pin);
  };
  return net::TlsClientConfig::make(std::move(o));
}

Status probeServer(const ServerCfg& server, std::chrono::milliseconds timeout) {
  auto key = serverKey(server);
  if (!key) return fail(key.error());
  auto tls = tlsFor(server);
  if (!tls) return fail(tls.error());
  auto deadline = net::deadlineIn(timeout);
  net::DialOptions opts;
  opts.timeout = timeout;
  auto tcp = net::dialTcp(serverAddress(server), opts);
  if (!tcp) return fail(tcp.error());
  auto conn = net::tlsConnect(std::move(*tcp), **tls, deadline);
  if (!conn) return fail(conn.error());
  mux::SessionId id;
  (void)randomFill(id);
  auto fresh = mux::ClientHello(**conn, "probe", *key, id);
  (*conn)->close();
  if (!fresh) return fail(fresh.error());
  return {};
}

}  // namespace lumacord::core
