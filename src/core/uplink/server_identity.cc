/*
 * Turns a stored server configuration into what a connection needs and tries it out once. tlsFor
 * hangs checkPin into the handshake, so a wrong certificate surfaces as a TLS failure carrying a
 * fixed text. probeServer settles the key and TLS settings before it touches the network, then
 * dials, handshakes and says hello, giving up at the first stage that fails. probeFailure turns
 * that stage and its cause into the sentence the user reads. Nothing is kept between calls.
 */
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
  // Bad digits and a wrong length give the same error. The length test must precede the memcpy,
  // which reads key.size() bytes whatever was decoded.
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
  // Only `pin` is lower-cased, so certPin has to return lower-case digits. probeFailure searches
  // for this exact text.
  if (net::certPin(leafDer) != toLowerAscii(pin)) return fail(std::string(kWrongCertText));
  return {};
}

Result<std::shared_ptr<const net::TlsClientConfig>> tlsFor(const ServerCfg& server) {
  net::TlsClientOptions o;
  o.serverName = "lumacord";
  o.verifyChain = false;
  // The pin is copied into the lambda because the shared config can outlive `server`.
  o.checkLeaf = [pin = server.pin](std::span<const std::uint8_t> der) {
    return checkPin(der, pin);
  };
  return net::TlsClientConfig::make(std::move(o));
}

Error probeFailure(ProbeStage stage, const Error& cause, const std::string& address) {
  const std::string& why = cause.text;
  auto says = [&](std::string_view s) { return why.find(s) != std::string::npos; };
  std::string text;
  switch (stage) {
    case ProbeStage::kDial:
      text = "Der Server antwortet nicht (" + address + ")";
      // The kind decides before any text is searched; a cause that matches none of the words below
      // just ends the sentence.
      if (cause.is(ErrorKind::kTimeout)) {
        text += ": keine Antwort innerhalb der Wartezeit.";
      } else if (says("refused")) {
        text +=
            ": Die Verbindung wurde abgelehnt. Dort läuft kein Lumacord-Server, oder der "
            "Port stimmt nicht.";
      } else if (says("unreachable") || says("No route")) {
        text += ": Das Ziel ist von hier aus nicht erreichbar.";
      } else if (says("resolve") || says("not known") || says("Name or service") ||
                 says("getaddrinfo")) {
        text += ": Der Name ließ sich nicht auflösen.";
      } else {
        text += ".";
      }
      break;
    case ProbeStage::kTls:
      text = cause.is(ErrorKind::kTimeout) ? "Der Server antwortet nicht (" + address +
                                                 "): keine Antwort innerhalb der Wartezeit."
             : says(kWrongCertText)
                 ? "Der Server hat geantwortet, aber sein Zertifikat passt nicht zu diesem "
                   "Beitrittscode."
                 : "Der Server hat geantwortet, aber keine sichere Verbindung aufgebaut. Dort "
                   "läuft wohl kein Lumacord-Server.";
      break;
    case ProbeStage::kHello:
      text = cause.is(ErrorKind::kServerKey)
                 ? "Der Server hat geantwortet, aber den Schlüssel dieses Beitrittscodes "
                   "abgelehnt. Bitte einen aktuellen Beitrittscode verwenden."
                 : "Der Server hat geantwortet, aber die Anmeldung nicht abgeschlossen.";
      break;
  }
  return Error(cause.kind, std::move(text));
}

Status probeServer(const ServerCfg& server, std::chrono::milliseconds timeout) {
  auto key = serverKey(server);
  if (!key) return fail(key.error());
  auto tls = tlsFor(server);
  if (!tls) return fail(tls.error());
  const std::string address = serverAddress(server);
  // Taken before the dial, so the handshake gets what the dial left over: of 5 s, a 2 s connect
  // leaves 3 s.
  auto deadline = net::deadlineIn(timeout);
  net::DialOptions opts;
  opts.timeout = timeout;
  auto tcp = net::dialTcp(address, opts);
  if (!tcp) return fail(probeFailure(ProbeStage::kDial, tcp.error(), address));
  auto conn = net::tlsConnect(std::move(*tcp), **tls, deadline);
  if (!conn) return fail(probeFailure(ProbeStage::kTls, conn.error(), address));
  mux::SessionId id;
  (void)randomFill(id);
  auto fresh = mux::ClientHello(**conn, "probe", *key, id);
  (*conn)->close();
  // Looked at only after the close, so a refused hello leaves no open connection either.
  if (!fresh) return fail(probeFailure(ProbeStage::kHello, fresh.error(), address));
  return {};
}

}  // namespace lumacord::core
