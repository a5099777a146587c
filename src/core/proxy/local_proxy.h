// The local proxy: one listening socket on 127.0.0.1 that speaks HTTP proxy requests, HTTP
// CONNECT and SOCKS5, told apart by the first byte, and hands every client connection with
// its target to route choice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/proxy/handoff.h"
#include "core/state/host_rule.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::core {

// How long a client may take to send its first byte and its whole request head or SOCKS5
// negotiation.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(30);
// Ports tried from the first one on.
inline constexpr int kProxyPortTries = 20;
inline constexpr std::chrono::milliseconds kAcceptRetryPause{20};

struct ServeOptions {
  RouteFn route;
  int port = 0;  // the port the proxy listens on: the PAC file sends clients there
  // The rules per host as of now, for the PAC file (read per request); null: none.
  std::function<std::shared_ptr<const RuleList>()> rules;
  std::chrono::milliseconds headTimeout = kHeadTimeout;
};

// Serves one client connection, in the calling task: SOCKS5 when the first byte is 0x05,
// else one HTTP/1.x request head. CONNECT is answered "200 Connection established" at once
// and routed to its authority (port 443 by default); a request for an absolute URL is routed
// to the URL's host (port 80 by default) with its head rewritten into a plain request;
// anything else is a request to the proxy itself (PAC file or info text). Bytes the reader
// took beyond the head reach the target after it. A client that is silent beyond the head
// timeout, or whose head does not parse, is closed without a reply and nothing is routed.
void serveLocal(std::unique_ptr<net::Conn> conn, const ServeOptions& opts);

class LocalProxy {
 public:
  // Listens on 127.0.0.1 at the first free port of firstPort .. firstPort + 19 and starts
  // the accept task, which serves each connection in a task of its own. Fails with the
  // error of the last port tried. opts.port is set to the port found.
  [[nodiscard]] static Result<std::unique_ptr<LocalProxy>> start(std::int64_t firstPort,
                                                                 ServeOptions opts);
  // Stops accepting and waits until every connection task has ended. The core's proxy is
  // never destroyed (it lives until the process ends); in-process tests end theirs.
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  int port() const { return opts_.port; }

 private:
  LocalProxy(std::unique_ptr<net::Listener> listener, ServeOptions opts);
  void acceptLoop();
  void serveInTask(std::unique_ptr<net::Conn> conn);
  void taskEnded();

  // Constant after construction.
  const ServeOptions opts_;
  const std::unique_ptr<net::Listener> listener_;

  Event stop_;            // fired by the destructor
  std::thread acceptor_;  // the accept task

  std::mutex mu_;                 // guards live_
  std::condition_variable idle_;  // signalled when live_ drops to 0
  int live_ = 0;                  // connection tasks running
};

}  // namespace lumacord::core
