#include "mux/scheduler.h"

#include <algorithm>

namespace lumacord::mux {

bool TunnelLedger::pongOverdue(SteadyTime now) const {
  return pingOut != SteadyTime{} && now - pingOut > pongDeadline(h.srtt);
}

void TunnelLedger::took(const Frame& f, SteadyTime now) {
  sent += f.size();
  if (f.K == kindData) txPayload += f.P.size();
  unackedCost += frameCostBytes(f);
  unacked.push_back(sentRec{sent, f, now});  // shares the payload with the caller's frame
}

void TunnelLedger::queueCopy(const Frame& f) {
  copies.push_back(f);  // shares the payload
  copyBytes += f.size();
}

Frame TunnelLedger::takeCopy(SteadyTime now) {
  Frame f = std::move(copies.front());
  copies.pop_front();
  copyBytes -= f.size();
  sent += f.size();  // the peer counts it in its acknowledgements like any other
  if (f.K == kindData) {
    txPayload += f.P.size();
    dupTxPayload += f.P.size();
  }
  unacked.push_back(sentRec{sent, f, now, true});
  return f;
}

std::vector<Frame> TunnelLedger::takeUnacked() {
  std::vector<Frame> out;
  out.reserve(unacked.size());
  for (sentRec& r : unacked) {
    if (!r.copy) out.push_back(std::move(r.f));
  }
  unacked.clear();
  unackedCost = 0;
  copies.clear();
  copyBytes = 0;
  return out;
}

void TunnelLedger::tookCtrl(const Frame& f, SteadyTime now) {
  if (f.T == frameWindow) {
    // A newer announcement of the same stream makes an unconfirmed older one needless.
    std::erase_if(ctrlOut,
                  [&](const ctrlRec& r) { return r.f.T == frameWindow && r.f.Stream == f.Stream; });
  }
  ctrlOut.push_back(ctrlRec{f, now, sent});
  if (ctrlOut.size() > kMaxUnconfirmedCtrl) ctrlOut.pop_front();
}

std::vector<Frame> TunnelLedger::takeCtrlBefore(SteadyTime before) {
  std::vector<Frame> out;
  while (!ctrlOut.empty() && ctrlOut.front().at < before) {
    out.push_back(std::move(ctrlOut.front().f));
    ctrlOut.pop_front();
  }
  return out;
}

void TunnelLedger::pinged(SteadyTime now) {
  if (pingOut == SteadyTime{}) pingOut = now;
  lastPingAt = now;
}

void TunnelLedger::pongArrived(SteadyTime pingAt) {
  while (!ctrlOut.empty() && ctrlOut.front().at < pingAt) ctrlOut.pop_front();
  if (pingOut != SteadyTime{} && pingAt >= pingOut) {
    // Pings between this one and the newest are not tracked one by one: the newest stands
    // for them (a pong overdue counts from later, never from earlier than it should).
    pingOut = lastPingAt > pingAt ? lastPingAt : SteadyTime{};
  }
  silent = false;
}

TunnelLedger::Pong TunnelLedger::pong(SteadyTime now, SteadyTime epoch, std::uint64_t stamp) {
  lastPong = now;
  auto sinceEpoch = static_cast<std::uint64_t>((now - epoch).count());
  const Nanos before = h.minRTT;
  Pong p;
  if (stamp <= sinceEpoch) {
    p.rtt = Nanos(static_cast<Nanos::rep>(sinceEpoch - stamp));
    const SteadyTime pingAt = epoch + Nanos(static_cast<Nanos::rep>(stamp));
    // A ping that waited out a stall or a silence measured the fault, not the path: taken,
    // it would lift srtt, and with it the stall rule, for the seconds srtt needs to come
    // back down (a link that fails again meanwhile is noticed that much later).
    if (!stalled && !silent && pingAt >= faultEnded) h.rttSample(now, p.rtt);
    if (silent) faultEnded = now;
    pongArrived(pingAt);
    p.answered = true;
  }
  p.newMin = h.minRTT != before;
  return p;
}

void TunnelLedger::received(const Frame& f) {
  recvd += f.size();
  if (f.K == kindData) rxPayload += f.P.size();
}

std::optional<std::uint64_t> TunnelLedger::ackDue(bool readerDry) {
  if (recvd - ackSnt < kAckStepBytes && !(readerDry && ackSnt < recvd)) return std::nullopt;
  ackSnt = recvd;
  return recvd;
}

bool TunnelLedger::ack(std::uint64_t a, SteadyTime now, bool writerIdle, LinkShare& link) {
  if (a <= acked || a > sent) return false;
  link.acked += a - acked;
  acked = a;
  lastAckAt = now;
  if (stalled || silent) faultEnded = now;
  stalled = false;
  silent = false;
  while (!unacked.empty() && unacked.front().end <= acked) {
    if (!unacked.front().copy) unackedCost -= frameCostBytes(unacked.front().f);
    unacked.pop_front();
  }
  // A sequenced frame taken after them has arrived, so they have.
  while (!ctrlOut.empty() && ctrlOut.front().sentMark < acked) ctrlOut.pop_front();
  // A new sample span starts limited if the writer sits idle with room right now.
  const SteadyTime sampleFrom = h.rsAt;
  h.rateSample(now, acked, appLimited);
  if (h.rsAt != sampleFrom) appLimited = writerIdle;
  const SteadyTime linkSampleFrom = link.h.rsAt;
  link.h.rateSample(now, link.acked, link.appLimited, kLinkRateSampleSpacing);
  if (link.h.rsAt != linkSampleFrom) link.appLimited = writerIdle;
  return true;
}

bool TunnelLedger::startSpanIfIdle(SteadyTime now) {
  if (sent != acked) return false;
  h.startSpan(now, acked);
  appLimited = false;
  return true;
}

bool TunnelLedger::stallDue(SteadyTime now, bool linkSuspect) const {
  if (stalled || unacked.empty()) return false;
  const Nanos threshold =
      linkSuspect ? pongDeadline(h.srtt) : stallThreshold(h.srtt, h.rate, sent - acked);
  const SteadyTime since = std::max(lastAckAt, unacked.front().at);
  return now - since >= threshold;
}

std::vector<Frame> TunnelLedger::declareStall() {
  stalled = true;
  ++stalls;
  h.rate /= 2;
  return takeUnacked();
}

bool TunnelLedger::silenceDue(SteadyTime now) const {
  return !silent && pongOverdue(now) && now - lastHeard > pongDeadline(h.srtt);
}

bool TunnelLedger::wantsDrain(SteadyTime now, std::uint64_t bytes) const {
  return sent - acked > bytes && now - h.minAt >= kMinRttRefresh;
}

TunnelStat TunnelLedger::stat(const std::string& name, SteadyTime now,
                              const LinkShare& link) const {
  const bool pongsMissing = lastPong != SteadyTime{} && now - lastPong > kPongSilence;
  return TunnelStat{name,      h.srtt,       h.minRTT,     h.rate,
                    txPayload, rxPayload,    sent - acked, stalled || silent || pongsMissing,
                    stalls,    dupTxPayload, dupRxPayload, link.stutter.lately(now)};
}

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

bool Scene::otherUsable(std::size_t i) const {
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    if (j != i && tunnels[j].usable) return true;
  }
  return false;
}

bool Scene::linkSuspect(std::size_t i) const {
  for (std::size_t j = 0; j < tunnels.size(); ++j) {
    if (j != i && tunnels[j].link == tunnels[i].link && tunnels[j].live && !tunnels[j].usable) {
      return true;
    }
  }
  return false;
}

bool Scene::linkIdle(std::size_t i) const {
  return std::ranges::none_of(
      tunnels, [&](const TunnelView& t) { return t.link == tunnels[i].link && t.inflight != 0; });
}

bool Scene::takesSessionCtrl(std::size_t i) const {
  const TunnelView& me = tunnels[i];
  if (!me.live || me.silent) return false;
  SteadyTime newest = me.lastHeard;
  for (const TunnelView& t : tunnels) {
    if (!t.live || t.silent) continue;
    if (t.pongOnTime && !me.pongOnTime)
      return false;  // a tunnel whose pongs are on time takes them
    if (t.pongOnTime == me.pongOnTime) newest = std::max(newest, t.lastHeard);
  }
  return newest - me.lastHeard <= kCtrlHeardSlack;
}

Scene::Wake Scene::seqTakers(bool quickQueued, bool bulkQueued) const {
  const std::size_t none = tunnels.size();
  Wake w{none, none};
  auto free = [&](std::size_t i) { return tunnels[i].waiting && !tunnels[i].woken; };
  if (quickQueued) {
    for (std::size_t i = 0; i < tunnels.size() && w.quick == none; ++i) {
      if (free(i) && takesQuick(i)) w.quick = i;
    }
  }
  if (!bulkQueued) return w;
  std::size_t helper = none;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i == w.quick || !free(i)) continue;
    const Take take = takeRank(i);
    if (take == Take::kBest) {
      w.bulk = i;
      return w;
    }
    if (take == Take::kHelps && helper == none) helper = i;
  }
  w.bulk = helper;
  return w;
}

std::size_t Scene::ctrlCarrier() const {
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (tunnels[i].waiting && takesSessionCtrl(i)) return i;
  }
  return tunnels.size();
}

Next nextInBatch(const BatchView& b) {
  if (b.endsWithQuick || b.frames >= kBatchFrames || b.bytes >= kBatchBytes) return Next::kEnd;
  if (b.ownCtrl) return Next::kOwnCtrl;
  if (b.sessionCtrl) return Next::kSessionCtrl;
  if (b.copy) return Next::kCopy;
  if (b.quick) return Next::kQuick;
  if (b.bulk) return Next::kBulk;
  return Next::kEnd;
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
