#include "mux/tunnel.h"

#include <algorithm>
#include <cassert>

#include "util/task.h"

namespace lumacord::mux {

Tunnel::Tunnel(std::shared_ptr<TunnelHost> host, std::unique_ptr<net::Conn> c, std::string name,
               SteadyTime now, std::shared_ptr<LinkShare> link)
    : Name(std::move(name)),
      host_(std::move(host)),
      c_(std::move(c)),
      link_(std::move(link)),
      br_(*c_, kTunnelBufferBytes),
      bw_(*c_, kTunnelBufferBytes) {
  ledger_.lastHeard = now;
  ledger_.h.rsAt = now;
}

Tunnel::~Tunnel() = default;

void Tunnel::Start(SteadyTime now) {
  // A tunnel missing a task is killed; the ones that did start end with it.
  std::shared_ptr<Tunnel> t = shared_from_this();
  if (!tryStartTask("tunnel reader", [t] { t->reader(); }) ||
      !tryStartTask("tunnel writer", [t] { t->writer(); }) ||
      !tryStartTask("tunnel pinger", [t, first = now + kPingerTick] { t->pinger(first); })) {
    t->Kill(Error(ErrorKind::kClosed, "keine Threads frei"));
  }
}

void Tunnel::EndUnstarted() {
  {
    MutexLock lock(host_->mutex());
    ledger_.dead = true;
  }
  c_->close();
  done_.fire();
}

std::uint64_t Tunnel::windowLocked(SteadyTime now) const {
  const Scene sc = host_->sceneLocked(now);
  const std::size_t i = host_->slotLocked(*this);
  // A tunnel the session no longer holds has no link in the scene: its own round trip.
  if (i == sc.tunnels.size()) {
    return sendWindow(now, host_->drainUntilLocked(), ledger_.h.rate, ledger_.h.minRTT);
  }
  return sc.window(i);
}

std::string linkOfTunnel(const std::string& tunnelName) {
  auto hash = tunnelName.rfind('#');
  return hash == std::string::npos ? tunnelName : tunnelName.substr(0, hash);
}

void Tunnel::sameLock(const TunnelHost& h) const {
  assert(host_.get() == &h);
  (void)h;
}

bool Tunnel::otherUsableLocked() const {
  const Scene sc = host_->sceneLocked(SteadyTime{});
  const std::size_t i = host_->slotLocked(*this);
  return sc.otherUsable(i);
}

TunnelView Tunnel::viewLocked(std::size_t link, SteadyTime now) const {
  TunnelView v{link,           !ledger_.dead,    ledger_.usable(),
               ledger_.h.rate, ledger_.h.minRTT, ledger_.inflight()};
  v.silent = ledger_.silent;
  v.pongOnTime = !ledger_.pongOverdue(now);
  v.lastHeard = ledger_.lastHeard;
  v.waiting = waiting_;
  v.woken = woken_;
  v.copiesQueued = ledger_.copyBytes;
  return v;
}

Take Tunnel::takeRankLocked(SteadyTime now) const {
  if (!usableLocked()) return Take::kNo;
  const Scene sc = host_->sceneLocked(now);
  const std::size_t i = host_->slotLocked(*this);
  return i == sc.tunnels.size() ? Take::kNo : sc.takeRank(i);
}

bool Tunnel::isLaneLocked() const {
  const Scene sc = host_->sceneLocked(SteadyTime{});
  const std::size_t i = host_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.isLane(i);
}

bool Tunnel::reservedLaneLocked() const {
  const Scene sc = host_->sceneLocked(SteadyTime{});
  const std::size_t i = host_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.reservedLane(i);
}

bool Tunnel::takesQuickLocked(SteadyTime now) const {
  if (!usableLocked()) return false;
  const Scene sc = host_->sceneLocked(now);
  const std::size_t i = host_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.takesQuick(i);
}

bool Tunnel::takesSessionCtrlLocked(SteadyTime now) const {
  if (ledger_.dead || ledger_.silent) return false;
  const Scene sc = host_->sceneLocked(now);
  const std::size_t i = host_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.takesSessionCtrl(i);
}

void Tunnel::queuePingLocked(SteadyTime now) {
  ctrl_.push_back(
      Frame{framePing, 0, 0, static_cast<std::uint64_t>((now - host_->epoch()).count()), {}});
  ledger_.pinged(now);
  wakeLocked();
}

void Tunnel::Kill(const Error& /*cause*/) {
  // The session's reference goes below; this one keeps the tunnel alive to the end.
  std::shared_ptr<Tunnel> self = shared_from_this();
  {
    MutexLock lock(host_->mutex());
    if (ledger_.dead) return;
    ledger_.dead = true;
    if (link_ && !ledger_.unacked.empty()) link_->stutter.note(host_->clock().now());
    host_->tunnelGoneLocked(*this);
    host_->requeueSeqLocked(ledger_.takeUnacked());
    requeueCtrlLocked(SteadyTime::max());  // the peer may never have read them
    wakeLocked();                          // the writer ends
    host_->wakeSeqTakerLocked();           // others take over the requeued frames
  }
  c_->close();
  done_.fire();
}

void Tunnel::requeueCtrlLocked(SteadyTime before) {
  std::vector<Frame> again = ledger_.takeCtrlBefore(before);
  if (!again.empty()) host_->requeueCtrlLocked(std::move(again));
}

void Tunnel::gatherBatchLocked(std::vector<Frame>& batch, SteadyTime now) {
  BatchView b;
  const bool takesCtrl = host_->hasCtrlLocked() && takesSessionCtrlLocked(now);
  for (;;) {
    const Scene sc = host_->sceneLocked(now);
    const std::size_t i = host_->slotLocked(*this);
    const bool held = i != sc.tunnels.size();
    b.ownCtrl = !ctrl_.empty();
    b.sessionCtrl = takesCtrl && host_->hasCtrlLocked();
    b.copy = !ledger_.copies.empty() && ledger_.usable();
    b.quick = held && host_->hasQuickLocked() && sc.takesQuick(i);
    b.bulk = held && host_->hasBulkLocked() && sc.takeRank(i) != Take::kNo;
    const Next next = nextInBatch(b);
    if (next == Next::kOwnCtrl) {
      batch.push_back(std::move(ctrl_.front()));
      ctrl_.pop_front();
    } else if (next == Next::kSessionCtrl) {
      Frame f = host_->popCtrlLocked();
      ledger_.tookCtrl(f, now);
      batch.push_back(std::move(f));
    } else if (next == Next::kCopy) {
      if (held) startRateSpanIfIdleLocked(sc, i, now);
      batch.push_back(ledger_.takeCopy(now));
      b.endsWithQuick = true;  // alone, as the quick frame it copies
    } else if (next == Next::kQuick || next == Next::kBulk) {
      startRateSpanIfIdleLocked(sc, i, now);
      Frame f = next == Next::kQuick ? host_->popQuickLocked() : host_->popBulkLocked();
      ledger_.took(f, now);
      batch.push_back(std::move(f));
      b.endsWithQuick = next == Next::kQuick;
      if (b.endsWithQuick && host_->copiesQuick()) copyQuickLocked(sc, i, batch.back());
    } else {
      // Nothing it may take, or the batch is full.
      if (b.frames < kBatchFrames && b.bytes < kBatchBytes && !b.endsWithQuick && held &&
          sc.hasRoom(i)) {
        ledger_.appLimited = true;
        // A reserved lane leaves its link's bulk data to the link's other tunnels.
        if (!sc.reservedLane(i)) link_->appLimited = true;
      }
      return;
    }
    ++b.frames;
    b.bytes += batch.back().size();
  }
}

void Tunnel::copyQuickLocked(const Scene& sc, std::size_t i, const Frame& f) {
  const std::size_t j = sc.copyLane(i, f.size());
  if (j != sc.tunnels.size()) host_->queueCopyLocked(j, f);
}

void Tunnel::startRateSpanIfIdleLocked(const Scene& sc, std::size_t i, SteadyTime now) {
  if (!ledger_.startSpanIfIdle(now)) return;
  if (!sc.linkIdle(i)) return;
  link_->h.startSpan(now, link_->acked);
  link_->appLimited = false;
}

void Tunnel::writer() {
  std::vector<Frame> batch;  // reused for every batch
  batch.reserve(kBatchFrames);
  for (;;) {
    {
      MutexLock lock(host_->mutex());
      for (;;) {
        if (ledger_.dead) return;
        gatherBatchLocked(batch, host_->clock().now());
        if (!batch.empty()) break;
        waiting_ = true;
        lock.wait(wake_);
        waiting_ = woken_ = false;
      }
      if (host_->hasSeqLocked()) host_->wakeSeqTakerLocked();  // another may take the rest
    }
    c_->setWriteDeadline(net::deadlineIn(host_->tunnelWriteTimeout()));
    Status st;
    for (const Frame& f : batch) {
      st = writeFrame(bw_, f);
      if (!st) break;
    }
    if (st) st = bw_.flush();
    batch.clear();
    if (!st) {
      Kill(st.error());
      return;
    }
  }
}

void Tunnel::reader() {
  for (;;) {
    c_->setReadDeadline(net::deadlineIn(host_->tunnelReadTimeout()));
    auto f = readFrame(br_);
    if (!f) {
      Kill(f.error());
      return;
    }
    bool dry = br_.buffered() == 0;
    SteadyTime now = host_->clock().now();
    MutexLock lock(host_->mutex());
    handleFrameLocked(std::move(*f), now);
    ackIfDueLocked(dry);
  }
}

void Tunnel::handleFrameLocked(Frame&& f, SteadyTime now) {
  ledger_.lastHeard = now;
  switch (f.T) {
    case frameSeq: {
      ledger_.received(f);
      const std::uint64_t payload = f.K == kindData ? f.P.size() : 0;
      if (!host_->receiveLocked(std::move(f))) ledger_.dupRxPayload += payload;
      return;
    }
    case frameReset:
    case frameWindow:
      host_->receiveLocked(std::move(f));
      return;
    case frameAck:
      handleAckLocked(f.A, now);
      return;
    case framePing:
      // One pong at most waits per tunnel: a peer that pings without reading makes it answer
      // its latest ping only.
      queueOnceLocked(Frame{framePong, 0, 0, f.A, {}});
      return;
    case framePong: {
      const Nanos srttBefore = ledger_.h.srtt;
      const TunnelLedger::Pong p = ledger_.pong(now, host_->epoch(), f.A);
      // A round trip far above the usual is a stutter of the link.
      if (p.answered) link_->stutter.rttSample(now, srttBefore, p.rtt);
      if (p.answered && (host_->hasCtrlLocked() || host_->hasSeqLocked())) wakeLocked();
      // A new minimum round trip can change which tunnel is the fastest.
      if (p.newMin && host_->hasSeqLocked()) host_->wakeSeqTakerLocked();
      return;
    }
    default:
      return;
  }
}

void Tunnel::handleAckLocked(std::uint64_t a, SteadyTime now) {
  // A new sample span starts limited if the writer sits idle with room right now (the window
  // does not depend on the bytes in flight; the room does, after this acknowledgement).
  const bool idle = waiting_ && a <= ledger_.sent && ledger_.sent - a < windowLocked(now);
  if (!ledger_.ack(a, now, idle, *link_)) return;
  wakeLocked();  // room, or the end of a stall, concerns this tunnel only
  host_->sendBudgetFreedLocked();
}

void Tunnel::ackIfDueLocked(bool readerDry) {
  const std::optional<std::uint64_t> total = ledger_.ackDue(readerDry);
  if (!total) return;
  Frame ack{frameAck, 0, 0, *total, {}};
  // A writer that falls far behind (a peer that sends but does not read) gets no more
  // frames: the last queued ack takes the later total, which covers the earlier.
  if (ctrl_.size() >= kMaxTunnelCtrlFrames) {
    queueOnceLocked(std::move(ack));
  } else {
    ctrl_.push_back(std::move(ack));
    wakeLocked();
  }
}

void Tunnel::queueOnceLocked(Frame f) {
  auto same =
      std::find_if(ctrl_.rbegin(), ctrl_.rend(), [&](const Frame& q) { return q.T == f.T; });
  if (same != ctrl_.rend()) {
    same->A = f.A;
  } else {
    ctrl_.push_back(std::move(f));
  }
  wakeLocked();
}

void Tunnel::pinger(SteadyTime firstTick) {
  SteadyTime next = firstTick;
  int ticks = 0;
  while (host_->clock().sleepUntil(next, &done_)) {
    MutexLock lock(host_->mutex());
    if (ledger_.dead) return;
    SteadyTime now = host_->clock().now();
    if (++ticks % kPingEveryTicks == 0) queuePingLocked(now);
    checkStallLocked(now);
    checkSilenceLocked(now);
    // Session control frames that no writer was woken for (the choice of carrier moves with
    // time) are not left waiting.
    if (host_->hasCtrlLocked() && takesSessionCtrlLocked(now)) wakeLocked();
    ++pingerTicks_;
    next += kPingerTick;
    if (next <= now) next = now + kPingerTick;  // missed ticks are dropped
  }
}

void Tunnel::checkStallLocked(SteadyTime now) {
  if (ledger_.stalled || ledger_.unacked.empty()) return;
  // An acknowledgement that stands still is a stutter of the link, stall or not.
  link_->stutter.ackWait(now, ledger_.h.srtt,
                         std::max(ledger_.lastAckAt, ledger_.unacked.front().at));
  const Scene sc = host_->sceneLocked(now);
  const std::size_t i = host_->slotLocked(*this);
  if (i == sc.tunnels.size()) return;  // no longer the session's
  if (!ledger_.stallDue(now, sc.linkSuspect(i))) return;
  if (!sc.otherUsable(i)) return;  // the last healthy tunnel is never declared stalled
  link_->stutter.note(now);        // its frames go again
  declareStallLocked();
}

void Tunnel::declareStallLocked() {
  host_->requeueSeqLocked(ledger_.declareStall());
  host_->wakeSeqTakerLocked();
}

void Tunnel::checkSilenceLocked(SteadyTime now) {
  if (!ledger_.pongOverdue(now)) return;
  requeueCtrlLocked(now - pongDeadline(ledger_.h.srtt));  // out for longer than a pong may take
  if (!ledger_.silenceDue(now)) return;
  if (!otherUsableLocked()) return;  // like a stall: the last usable tunnel is never silent
  ledger_.silent = true;
  link_->stutter.note(now);
  requeueCtrlLocked(SteadyTime::max());
  // Its data in flight goes as a stall's does, without waiting for the stall rule (whose
  // threshold grows with the bytes in flight).
  if (!ledger_.stalled && !ledger_.unacked.empty()) declareStallLocked();
  host_->wakeSeqTakerLocked();  // its link's lane may be another tunnel now
}

}  // namespace lumacord::mux
