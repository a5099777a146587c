// What the statistics event says about one link, and the rules that decide it: the link's
// state, its share of the total download, the display order and the process-wide mode.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mux/tunnel_stat.h"

namespace lumacord::core {

// One link in the "stats" event. Rates in bits per second, ping in milliseconds (0: not
// measured yet; -1: the direct probe failed).
struct LinkStat {
  std::string name;
  std::string label;
  std::string ip;
  bool on = false;    // not switched off by the user
  std::string state;  // "off", "main", "spread", "ready", "bonded", "stalled", "error",
                      // "connecting"
  std::string msg;    // the dial loops' last error; only in state "error"
  double down = 0;    // interface download rate
  double up = 0;      // interface upload rate
  double ping = 0;
  double share = 0;             // down as a fraction of all links' down
  double boosts = 0;            // payload download rate through the link's tunnels
  std::int64_t conns = 0;       // spread connections open; only in state "spread"
  std::int64_t stalls = 0;      // stalls of the link's tunnels; only in "bonded" and "stalled"
  std::string role = "normal";  // "normal", "backup" or "metered" (roleSpelling)
  std::int64_t monthBytes = 0;  // bytes over the link's sockets this calendar month
  // Payload over the link's tunnels that went twice: copies of quick frames sent, and what
  // arrived that the stream had already (copies, needless retransmissions). Since start-up.
  std::int64_t dupBytes = 0;
  bool operator==(const LinkStat&) const = default;
};

// The JSON object of a link: keys in their defined order ("month_bytes" for monthBytes);
// "msg", "conns", "stalls" and "dup_bytes" only when set.
nlohmann::ordered_json toJson(const LinkStat& s);

// Everything a link's state depends on.
struct StateFacts {
  bool boost = false;                        // the boost is on
  bool mainMode = false;                     // main-link mode
  bool isPrimary = false;                    // the link is the primary link
  bool hasServer = false;                    // a relay server is configured
  std::span<const mux::TunnelStat> tunnels;  // the link's tunnels
  std::optional<std::string> runError;       // the run's last error; nullopt: no run
  std::int64_t spreadConns = 0;              // spread connections open over the link
};

// Sets state, msg, conns and stalls of s (whose `on` is set) by the first rule that
// applies: off; main (boost, main-link mode, primary); spread (no server, boost); ready (no
// server); bonded or stalled (tunnels); error or connecting (a run); connecting. dupBytes
// is summed over the tunnels in any state.
void applyState(LinkStat& s, const StateFacts& f);

// Display order class of a label: "LAN..." 0, "WLAN..." 1, "iPhone..." or "Handy..." 2, else 3.
int rank(std::string_view label);

// Shares of the total download (all 0 when the total is 0), then a stable sort by rank.
void finishLinks(std::vector<LinkStat>& links);

// "off" (boost off), "main" (main-link mode), "bonded" (at least one tunnel) or "spread".
std::string statsMode(bool boost, bool mainMode, size_t tunnels);

// The macOS default route goes over another interface than the primary link, in main-link
// mode with the boost on. Empty names mean "unknown": never wrong.
bool orderWrong(bool boost, bool mainMode, std::string_view primary, std::string_view routeIface);

// The smallest positive round trip of the tunnels (MinRTT, else RTT), 0 when none has one.
mux::Nanos tunnelPing(std::span<const mux::TunnelStat> tunnels);

// The tunnels grouped by link: the part of each name before its first "#".
std::map<std::string, std::vector<mux::TunnelStat>> byLink(std::vector<mux::TunnelStat> tunnels);

}  // namespace lumacord::core
