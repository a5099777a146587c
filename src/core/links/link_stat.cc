/*
 * Turns raw facts about a link and its tunnels into the values shown for it. byLink sorts tunnels
 * to their links, and applyState and tunnelPing work on one link's tunnels. finishLinks needs the
 * download rates of the whole list, so it can run only once those are filled in. Nothing here
 * keeps state between calls.
 */
#include "core/links/link_stat.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/mode.h"

namespace lumacord::core {

nlohmann::ordered_json toJson(const LinkStat& s) {
  nlohmann::ordered_json j = {
      {"name", s.name}, {"label", s.label}, {"ip", s.ip}, {"on", s.on}, {"state", s.state}};
  if (!s.msg.empty()) j["msg"] = s.msg;
  j["down"] = s.down;
  j["up"] = s.up;
  j["ping"] = s.ping;
  j["share"] = s.share;
  j["boost_down"] = s.boosts;
  if (s.conns != 0) j["conns"] = s.conns;
  if (s.stalls != 0) j["stalls"] = s.stalls;
  j["role"] = s.role;
  j["month_bytes"] = s.monthBytes;
  if (s.dupBytes != 0) j["dup_bytes"] = s.dupBytes;
  return j;
}

void applyState(LinkStat& s, const StateFacts& f) {
  // Clears what an earlier call may have left, since each branch below sets only the fields that
  // belong to its state.
  s.msg.clear();
  s.conns = 0;
  s.stalls = 0;
  s.dupBytes = 0;
  // Summed before the state is chosen, so a link that is switched off still reports its
  // duplicates.
  for (const auto& t : f.tunnels) {
    s.dupBytes += static_cast<std::int64_t>(t.DupTxPayload + t.DupRxPayload);
  }
  if (!s.on) {
    s.state = "off";
  } else if (f.boost && f.mainMode && f.isPrimary) {
    s.state = "main";
  } else if (!f.hasServer && f.boost) {
    s.state = "spread";
    s.conns = f.spreadConns;
  } else if (!f.hasServer) {
    s.state = "ready";
  } else if (!f.tunnels.empty()) {
    bool stalled = false;
    for (const auto& t : f.tunnels) {
      s.stalls += t.Stalls;
      stalled = stalled || t.Stalled;
    }
    // One stalled tunnel is enough to mark the whole link, even while its others run.
    s.state = stalled ? "stalled" : "bonded";
  } else if (f.runError && !f.runError->empty()) {
    s.state = "error";
    s.msg = *f.runError;
  } else {
    s.state = "connecting";
  }
}

int rank(std::string_view label) {
  if (label.starts_with("LAN")) return 0;
  if (label.starts_with("WLAN")) return 1;
  if (label.starts_with("iPhone") || label.starts_with("Handy")) return 2;
  return 3;
}

void finishLinks(std::vector<LinkStat>& links) {
  double total = 0;
  for (const auto& l : links) total += l.down;
  // Guards the division. Rates of 30 and 10 give shares of 0.75 and 0.25; with a total of 0 the
  // shares keep the value they came with.
  if (total > 0) {
    for (auto& l : links) l.share = l.down / total;
  }
  // Stable, so links of equal rank keep the order they had in the list.
  std::stable_sort(links.begin(), links.end(), [](const LinkStat& a, const LinkStat& b) {
    return rank(a.label) < rank(b.label);
  });
}

std::string statsMode(bool boost, bool mainMode, size_t tunnels) {
  control::Mode mode = mainMode ? control::Mode::kMain : control::Mode::kBond;
  return std::string(control::statsSpelling(control::statsMode(boost, mode, tunnels)));
}

bool orderWrong(bool boost, bool mainMode, std::string_view primary, std::string_view routeIface) {
  return boost && mainMode && !primary.empty() && !routeIface.empty() && routeIface != primary;
}

mux::Nanos tunnelPing(std::span<const mux::TunnelStat> tunnels) {
  mux::Nanos best{0};
  for (const auto& t : tunnels) {
    // A tunnel with no minimum yet counts with its current RTT. With MinRTT 0 and RTT 30 ms on one
    // tunnel and MinRTT 20 ms on another, the result is 20 ms.
    mux::Nanos rtt = t.MinRTT.count() > 0 ? t.MinRTT : t.RTT;
    if (rtt.count() > 0 && (best.count() == 0 || rtt < best)) best = rtt;
  }
  return best;
}

std::map<std::string, std::vector<mux::TunnelStat>> byLink(std::vector<mux::TunnelStat> tunnels) {
  std::map<std::string, std::vector<mux::TunnelStat>> out;
  for (auto& t : tunnels) {
    // "en0#2" gives "en0"; a name without "#" is taken whole, as find then returns npos. The key
    // is copied out before t is moved from.
    std::string link = t.Name.substr(0, t.Name.find('#'));
    out[link].push_back(std::move(t));
  }
  return out;
}

}  // namespace lumacord::core
