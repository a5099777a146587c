// A client that holds the relay's join code and breaks every rule it can: raw tunnels after a
// real hello, from chosen loopback source addresses, carrying whatever frames it likes. For
// the hostile-peer tests and the relay's memory benchmark; the relay runs in a network
// namespace of its own, which the caller has stepped into.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/uplink/server_identity.h"
#include "mux/frame.h"
#include "mux/hello.h"
#include "net/buffered.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "util/random.h"

namespace lumacord::testing {

// One field ("Threads", "VmRSS" in KiB) of /proc/PID/status; -1 when missing.
inline long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A socket hook that binds to `source` (a loopback address other than 127.0.0.1), so that
// the relay sees connections from several addresses.
inline net::SocketHook bindTo(std::string source) {
  return [source](std::string_view, int fd) -> Status {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return fail(errnoError("bind", errno));
    }
    return {};
  };
}

inline mux::SessionId freshSessionId() {
  mux::SessionId id;
  (void)randomFill(id);
  return id;
}

// A TLS connection to the relay at `address` with a finished hello for session id, made
// from `source`.
inline Result<std::unique_ptr<net::Conn>> hostileTunnel(const core::ServerCfg& server,
                                                        const std::string& address,
                                                        const mux::SessionId& id,
                                                        const std::string& source,
                                                        const std::string& name = "t") {
  using namespace std::chrono_literals;
  auto tcp = net::dialTcp(address, {.timeout = 5s, .control = bindTo(source)});
  if (!tcp) return fail(tcp.error());
  auto conn = net::tlsConnect(std::move(*tcp), **core::tlsFor(server), net::deadlineIn(10s));
  if (!conn) return fail(conn.error());
  auto fresh = mux::ClientHello(**conn, name, *core::serverKey(server), id, 10s);
  if (!fresh) return fail(fresh.error());
  return conn;
}

// Writes n frames, frame i made by f(i), and flushes.
inline Status sendFrames(net::Conn& c, std::size_t n,
                         const std::function<mux::Frame(std::size_t)>& f) {
  net::BufferedWriter w(c, 1 << 16);
  c.setWriteDeadline(net::deadlineIn(std::chrono::seconds(60)));
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = mux::writeFrame(w, f(i)); !st) return st;
  }
  return w.flush();
}

inline mux::Frame seq(std::uint32_t stream, std::uint32_t q, std::uint8_t kind,
                      std::string_view p) {
  return mux::Frame{mux::frameSeq, kind, stream, q, mux::Payload::copyOf(asBytes(p))};
}

// Reads frames from a raw tunnel until a pong for `marker` comes (everything sent before the
// ping has been handled by the relay) or the connection fails.
inline bool pongFor(net::Conn& c, std::uint64_t marker) {
  net::BufferedReader r(c, 65536);
  c.setReadDeadline(net::deadlineIn(std::chrono::seconds(60)));
  for (;;) {
    auto f = mux::readFrame(r);
    if (!f) return false;
    if (f->T == mux::framePong && f->A == marker) return true;
  }
}

// A ping for `marker`, then pongFor.
inline bool relayCaughtUp(net::Conn& c, std::uint64_t marker) {
  return sendFrames(c, 1,
                    [&](std::size_t) {
                      return mux::Frame{mux::framePing, 0, 0, marker, {}};
                    })
             .has_value() &&
         pongFor(c, marker);
}

}  // namespace lumacord::testing
