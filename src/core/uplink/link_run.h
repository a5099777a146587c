// One run: the tunnels the core keeps to its relay over one link. A run owns `PerLink` dial
// loops; each keeps one tunnel over the link alive in the session, dialling again at once when
// the tunnel ends and backing off after failures, until the link manager stops the run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/links/link_info.h"
#include "core/state/config.h"
#include "mux/session.h"
#include "net/conn.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::core {

// Connecting and handshaking together, per tunnel dial.
inline constexpr std::chrono::seconds kTunnelDialTimeout{8};
inline constexpr std::chrono::seconds kTunnelKeepAlive{15};
// Waits after failed dials: 1, 2, 4, 8, 16, 16, ... s (doubled while below 10 s).
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kBackoffGrowsBelow{10};

// Status texts of a run, and the cause given to tunnels of a stopped run.
inline constexpr const char* kKeyRejectedText = "Server-Schlüssel abgelehnt";
inline constexpr const char* kUnreachableText = "Server nicht erreichbar";
inline constexpr const char* kLinkOffText = "Leitung abgeschaltet";

// Opens a TLS connection to `server` over `link`, connecting and handshaking within
// kTunnelDialTimeout. Any error (no connection, TLS, pin) counts as "not reachable".
using TunnelDialer = std::function<Result<std::unique_ptr<net::Conn>>(const LinkInfo& link,
                                                                      const ServerCfg& server)>;

// What the statistics show of a run.
struct RunStatus {
  int up = 0;          // tunnels of the run added to the session and not yet ended
  std::string errMsg;  // last dial or hello failure of any loop; empty once a tunnel came up
};

class LinkRun {
 public:
  // identity: what the run was started for (server host, port, key and pin); the link
  // manager replaces the run when it changes, or when the link starts or stops standing by
  // (`standby`: its tunnels' names carry mux::kStandbyNameMark, so the relay keeps the link
  // on standby too).
  LinkRun(LinkInfo info, std::string identity, bool standby = false)
      : info_(std::move(info)), identity_(std::move(identity)), standby_(standby) {}
  LinkRun(const LinkRun&) = delete;
  LinkRun& operator=(const LinkRun&) = delete;

  // The link as it was when the run started.
  const LinkInfo& info() const { return info_; }
  const std::string& identity() const { return identity_; }
  bool standby() const { return standby_; }
  // The name of the tunnel of loop `index`: "%s#%d" of link name and index, with the
  // standby mark when the run stands by.
  std::string tunnelName(int index) const;

  // Ends every loop of the run: a loop that waits ends now, an attempt under way is finished
  // first (a tunnel it brings up is killed at once). Idempotent, any thread.
  void stop() { stop_.fire(); }
  const Event& stopped() const { return stop_; }

  RunStatus status() const;

  // Called by the dial loops.
  void failed(std::string text);
  void tunnelUp();
  void tunnelDown();

 private:
  // Constant after construction.
  const LinkInfo info_;
  const std::string identity_;
  const bool standby_;
  Event stop_;

  mutable std::mutex mu_;  // guards up_ and errMsg_
  int up_ = 0;
  std::string errMsg_;
};

struct DialLoopDeps {
  TunnelDialer dial;
  std::shared_ptr<mux::Session> session;
  Clock* clock = nullptr;  // back-off waits
};

// One tunnel slot of a run, named "<link>#<index>": dial, hello, add the tunnel, wait for its
// end or the run's stop, and again. Failures set the run's status ("Server-Schlüssel
// abgelehnt" for a rejected key, "Server nicht erreichbar" for anything else) and back off;
// a hello answered "fresh" while the session holds streams resets them before the tunnel
// joins; a stop while the tunnel is up kills it. Returns when the run stops, or at once when
// the server's key does not decode. Runs in the caller's task.
void dialLoop(LinkRun& run, const ServerCfg& server, int index, const DialLoopDeps& deps);

}  // namespace lumacord::core
