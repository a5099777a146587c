// What a connection to the user's relay needs: the key for the hello, TLS settings that
// accept only the pinned certificate, and a one-off probe that the server answers.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "core/state/config.h"
#include "mux/hello.h"
#include "net/tls.h"
#include "util/error.h"

namespace lumacord::core {

// The 32 key bytes of `Key`; "Schlüssel kaputt" unless it is 64 hexadecimal digits.
[[nodiscard]] Result<mux::ServerKey> serverKey(const ServerCfg& server);

// "host:port", with brackets around an IPv6 host.
std::string serverAddress(const ServerCfg& server);

inline constexpr std::string_view kWrongCertText = "falsches Server-Zertifikat";

// The pin check on a leaf certificate's DER: "kein Zertifikat" for none, kWrongCertText unless its
// SHA-256 equals `pin` (compared without regard to case).
[[nodiscard]] Status checkPin(std::span<const std::uint8_t> leafDer, const std::string& pin);

// TLS 1.3 client settings for one server: server name "lumacord", no chain or host-name
// verification (trust comes from the pin alone), the pin check at the end of the handshake.
[[nodiscard]] Result<std::shared_ptr<const net::TlsClientConfig>> tlsFor(const ServerCfg& server);

// Where a probe of the server stopped.
enum class ProbeStage { kDial, kTls, kHello };

// What a failed probe tells the user, in German: whether the server answered at all, and
// why it was refused (the system's English cause is worded in German). Kinds are kept.
Error probeFailure(ProbeStage stage, const Error& cause, const std::string& address);

// Dials the server (either address family, not bound to a link) with TLS, connecting and
// handshaking within `timeout`, and runs a hello named "probe" with a fresh session ID.
// No error means: the right certificate, and the key was accepted; an error's text is
// probeFailure's.
[[nodiscard]] Status probeServer(const ServerCfg& server, std::chrono::milliseconds timeout);

}  // namespace lumacord::core
