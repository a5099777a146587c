#include "mux/scheduler.h"

#include <algorithm>

namespace lumacord::mux {

Nanos Scene::linkMinRtt(std::size_t link) const {
  Nanos least{0};
  for (const TunnelView& t : tunnels) {
    if (t.link != link || !t.live || t.minRTT.count() <= 0) continue;
    if (least.count() == 0 || t.minRTT < least) least = t.minRTT;
  }
  return least;
}

std::uint64_t Scene::window(std::size_t i) const {
  return sendWindow(now, drainUntil, tunnels[i].rate, linkMinRtt(tunnels[i].link));
}

PathView Scene::linkPath(std::size_t i) const {
  const std::size_t link = tunnels[i].link;
  PathView p{links[link].rate, Nanos{0}, 0};
  for (const TunnelView& t : tunnels) {
    if (t.link != link || !t.usable) continue;
    p.inflight += t.inflight;
    if (t.minRTT.count() > 0 && (p.minRTT.count() == 0 || t.minRTT < p.minRTT)) p.minRTT = t.minRTT;
  }
  return p;
}

bool Scene::isLane(std::size_t i) const {
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    if (tunnels[j].link == tunnels[i].link && tunnels[j].usable) return j == i;
  }
  return false;
}

bool Scene::reservedLane(std::size_t i) const {
  if (!isLane(i)) return false;
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    if (j != i && tunnels[j].link == tunnels[i].link && tunnels[j].live) return true;
  }
  return false;
}

bool Scene::dataLink(std::size_t link, bool bulk) const {
  if (!links[link].standby) return true;
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    if (tunnels[j].usable && !links[tunnels[j].link].standby && !(bulk && reservedLane(j))) {
      return false;
    }
  }
  return true;
}

Take Scene::takeRank(std::size_t i) const {
  if (!tunnels[i].usable || !carriesBulk(i) || !hasRoom(i) || reservedLane(i)) return Take::kNo;
  // The links with a tunnel that may take bulk frames (usable, not a reserved lane; a link
  // whose only usable tunnel is its reserved lane takes no bulk data), each as one path: what
  // one of its tunnels has in flight, the others' bytes queue behind on the link.
  struct Link {
    std::size_t link;
    PathView path;
  };
  std::vector<Link> paths;
  paths.reserve(tunnels.size());
  std::size_t mine = 0;
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    if (!tunnels[j].usable || !carriesBulk(j) || reservedLane(j)) continue;
    auto it = std::ranges::find_if(paths, [&](const Link& l) { return l.link == tunnels[j].link; });
    if (it == paths.end()) {
      paths.push_back({tunnels[j].link, linkPath(j)});
      it = paths.end() - 1;
    }
    if (j == i) mine = static_cast<std::size_t>(it - paths.begin());
  }
  // The earliest arrival counts links without room too: a link at its window gets room as
  // its bytes in flight arrive, which is when it could bring the frame in.
  std::size_t best = paths.size();  // the first met stays on a tie
  Nanos earliest{};
  for (std::size_t k = 0; k < paths.size(); ++k) {
    Nanos at = arrivalOf(paths[k].path, bulkHead);
    if (best == paths.size() || at < earliest) {
      best = k;
      earliest = at;
    }
  }
  if (best == mine) return Take::kBest;
  // Without a rate of its own a link's arrival is a guess (kAssumedRate, far below a fast
  // link's): it helps with any queue that is more than a little, and so gets measured.
  if (paths[mine].path.rate <= 0 && queuedBytes > kProbeQueueBytes) return Take::kHelps;
  std::vector<PathView> others;
  others.reserve(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (k != mine) others.push_back(paths[k].path);
  }
  const Nanos at = arrivalOf(paths[mine].path, bulkHead);
  if (at > deliveredBy(others, queuedBytes)) return Take::kNo;
  // The frames after this one arrive over the others meanwhile and wait at the peer for it:
  // beyond kHelperHeldBytes they would fill the stream's window and stop the faster links.
  return deliveredBetween(others, earliest, at) <= kHelperHeldBytes ? Take::kHelps : Take::kNo;
}

bool Scene::takesQuick(std::size_t i) const {
  if (!tunnels[i].usable || !carriesQuick(i) || !hasRoom(i)) return false;
  std::size_t best = tunnels.size();
  Nanos earliest{};
  std::vector<std::size_t> seen;  // links whose lane was met
  seen.reserve(tunnels.size());
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    const std::size_t link = tunnels[j].link;
    if (!tunnels[j].usable || !dataLink(link, false) ||
        std::ranges::find(seen, link) != seen.end()) {
      continue;
    }
    seen.push_back(link);
    if (!hasRoom(j)) continue;
    PathView p = linkPath(j);
    p.inflight = tunnels[j].inflight;  // the link queues the lane's bytes on their own
    const Nanos at = arrivalOf(p, quickHead);
    if (best == tunnels.size() || at < earliest) {
      best = j;
      earliest = at;
    }
  }
  return best == i;
}

std::size_t Scene::copyLane(std::size_t i, std::uint64_t bytes) const {
  const std::size_t none = tunnels.size();
  if (!links[tunnels[i].link].stutter.lately(now)) return none;
  std::size_t best = none;
  Nanos earliest{};
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    const TunnelView& t = tunnels[j];
    if (t.link == tunnels[i].link || !t.usable || !isLane(j) || !carriesQuick(j) ||
        t.copiesQueued >= kMaxQueuedCopyBytes) {
      continue;
    }
    PathView p = linkPath(j);
    p.inflight = t.inflight + t.copiesQueued;  // as for a quick frame: the lane's own bytes
    const Nanos at = arrivalOf(p, bytes);
    if (best == none || at < earliest) {
      best = j;
      earliest = at;
    }
  }
  return best;
}

}  // namespace lumacord::mux
