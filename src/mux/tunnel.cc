#include "mux/tunnel.h"

#include <algorithm>
#include <cassert>

#include "mux/session.h"

namespace lumacord::mux {

Tunnel::Tunnel(std::shared_ptr<Session> s, std::unique_ptr<net::Conn> c, std::string name,
               SteadyTime now)
    : Name(std::move(name)),
      s_(std::move(s)),
      c_(std::move(c)),
      br_(*c_, kTunnelBufferBytes),
      bw_(*c_, kTunnelBufferBytes),
      lastHeard_(now) {
  h_.rsAt = now;
}

Tunnel::~Tunnel() = default;

std::uint64_t Tunnel::windowLocked(SteadyTime now) const {
  const Scene sc = s_->sceneLocked(now);
  const std::size_t i = s_->slotLocked(*this);
  // A tunnel the session no longer holds has no link in the scene: its own round trip.
  if (i == sc.tunnels.size()) return sendWindow(now, s_->drainUntil_, h_.rate, h_.minRTT);
  return sc.window(i);
}

std::string linkOfTunnel(const std::string& tunnelName) {
  auto hash = tunnelName.rfind('#');
  return hash == std::string::npos ? tunnelName : tunnelName.substr(0, hash);
}

void Tunnel::sameLock(const Session& s) const {
  assert(s_.get() == &s);
  (void)s;
}

bool Tunnel::otherUsableLocked() const {
  for (const auto& t : s_->tunnels_) {
    t->sameLock(*s_);
    if (t.get() != this && t->usableLocked()) return true;
  }
  return false;
}

TunnelView Tunnel::viewLocked(std::size_t link) const {
  return TunnelView{link, !dead_, usableLocked(), h_.rate, h_.minRTT, sent_ - acked_, copyBytes_};
}

Take Tunnel::takeRankLocked(SteadyTime now) const {
  if (!usableLocked()) return Take::kNo;
  const Scene sc = s_->sceneLocked(now);
  const std::size_t i = s_->slotLocked(*this);
  return i == sc.tunnels.size() ? Take::kNo : sc.takeRank(i);
}

bool Tunnel::isLaneLocked() const {
  const Scene sc = s_->sceneLocked(SteadyTime{});
  const std::size_t i = s_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.isLane(i);
}

bool Tunnel::reservedLaneLocked() const {
  const Scene sc = s_->sceneLocked(SteadyTime{});
  const std::size_t i = s_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.reservedLane(i);
}

bool Tunnel::takesQuickLocked(SteadyTime now) const {
  if (!usableLocked()) return false;
  const Scene sc = s_->sceneLocked(now);
  const std::size_t i = s_->slotLocked(*this);
  return i != sc.tunnels.size() && sc.takesQuick(i);
}

bool Tunnel::pongOverdueLocked(SteadyTime now) const {
  return pingOut_ != SteadyTime{} && now - pingOut_ > pongDeadline(h_.srtt);
}

bool Tunnel::takesSessionCtrlLocked(SteadyTime now) const {
  if (dead_ || silent_) return false;
  const bool onTime = !pongOverdueLocked(now);
  SteadyTime newest = lastHeard_;
  for (const auto& t : s_->tunnels_) {
    t->sameLock(*s_);
    if (t->dead_ || t->silent_) continue;
    const bool tOnTime = !t->pongOverdueLocked(now);
    if (tOnTime && !onTime) return false;  // a tunnel whose pongs are on time takes them
    if (tOnTime == onTime) newest = std::max(newest, t->lastHeard_);
  }
  return newest - lastHeard_ <= kCtrlHeardSlack;
}

void Tunnel::queuePingLocked(SteadyTime now) {
  ctrl_.push_back(pingLocked(now));
  if (pingOut_ == SteadyTime{}) pingOut_ = now;
  lastPingAt_ = now;
  wakeLocked();
}

Frame Tunnel::pingLocked(SteadyTime now) const {
  return Frame{framePing, 0, 0, static_cast<std::uint64_t>((now - s_->epoch_).count()), {}};
}

void Tunnel::Kill(const Error& /*cause*/) {
  // The session's reference goes below; this one keeps the tunnel alive to the end.
  std::shared_ptr<Tunnel> self = shared_from_this();
  {
    MutexLock lock(s_->mu_);
    if (dead_) return;
    dead_ = true;
    if (link_ && !unacked_.empty()) link_->stutter.note(s_->clock_.now());
    std::erase_if(s_->tunnels_, [&](const std::shared_ptr<Tunnel>& t) { return t.get() == this; });
    requeueUnackedLocked();
    requeueCtrlLocked(SteadyTime::max());  // the peer may never have read them
    if (s_->tunnels_.empty()) s_->goneSince_ = s_->clock_.now();
    wakeLocked();              // the writer ends
    s_->wakeSeqTakerLocked();  // others take over the requeued frames
  }
  c_->close();
  done_.fire();
}

void Tunnel::requeueUnackedLocked() {
  for (auto it = unacked_.rbegin(); it != unacked_.rend(); ++it) {
    if (it->copy) continue;
    s_->qBytes_ += it->f.size();
    s_->qCost_ += frameCostBytes(it->f);
    s_->retx_.push_front(std::move(it->f));
  }
  unacked_.clear();
  unackedCost_ = 0;
  copies_.clear();
  copyBytes_ = 0;
}

void Tunnel::requeueCtrlLocked(SteadyTime before) {
  std::vector<Frame> again;
  while (!ctrlOut_.empty() && ctrlOut_.front().at < before) {
    Frame f = std::move(ctrlOut_.front().f);
    ctrlOut_.pop_front();
    if (f.T == frameWindow) {
      // The count is absolute: the current one says at least as much. A stream that has
      // ended needs none.
      auto it = s_->streams_.find(f.Stream);
      if (it == s_->streams_.end() || it->second->dead) continue;
      f.A = it->second->delivered;
    } else if (s_->closed_) {
      continue;  // a closed session sends no resets
    }
    again.push_back(std::move(f));
  }
  // Within maxCtrlFrames like every control frame: what does not fit goes, window
  // announcements first (the ticker repeats them), then the newest resets.
  const std::size_t room = s_->ctrlRoomLocked();
  for (auto it = again.end(); again.size() > room && it != again.begin();) {
    --it;
    if (it->T == frameWindow) it = again.erase(it);
  }
  if (again.size() > room) again.resize(room);
  if (again.empty()) return;
  // Ahead of what waits: these are older.
  s_->ctrl_.insert(s_->ctrl_.begin(), std::make_move_iterator(again.begin()),
                   std::make_move_iterator(again.end()));
  s_->wakeAnyWriterLocked();
}

void Tunnel::noteCtrlTakenLocked(const Frame& f, SteadyTime now) {
  if (f.T == frameWindow) {
    // A newer announcement of the same stream makes an unconfirmed older one needless.
    std::erase_if(ctrlOut_,
                  [&](const ctrlRec& r) { return r.f.T == frameWindow && r.f.Stream == f.Stream; });
  }
  ctrlOut_.push_back(ctrlRec{f, now, sent_});
  if (ctrlOut_.size() > kMaxUnconfirmedCtrl) ctrlOut_.pop_front();
}

void Tunnel::pongArrivedLocked(SteadyTime pingAt) {
  while (!ctrlOut_.empty() && ctrlOut_.front().at < pingAt) ctrlOut_.pop_front();
  if (pingOut_ != SteadyTime{} && pingAt >= pingOut_) {
    // Pings between this one and the newest are not tracked one by one: the newest stands
    // for them (a pong overdue counts from later, never from earlier than it should).
    pingOut_ = lastPingAt_ > pingAt ? lastPingAt_ : SteadyTime{};
  }
  silent_ = false;
  if (!s_->ctrl_.empty() || s_->hasSeq()) wakeLocked();
}

void Tunnel::gatherBatchLocked(std::vector<Frame>& batch, SteadyTime now) {
  std::uint64_t bytes = 0;
  const bool takesCtrl = !s_->ctrl_.empty() && takesSessionCtrlLocked(now);
  while (batch.size() < kBatchFrames && bytes < kBatchBytes) {
    if (!ctrl_.empty()) {
      batch.push_back(std::move(ctrl_.front()));
      ctrl_.pop_front();
    } else if (takesCtrl && !s_->ctrl_.empty()) {
      noteCtrlTakenLocked(s_->ctrl_.front(), now);
      batch.push_back(std::move(s_->ctrl_.front()));
      s_->ctrl_.pop_front();
    } else if (!copies_.empty() && usableLocked()) {
      batch.push_back(takeCopyLocked(now));
      break;  // alone, as the quick frame it copies
    } else if (const bool quick = s_->hasQuickLocked() && takesQuickLocked(now);
               quick || (s_->hasBulkLocked() && mayTakeLocked(now))) {
      startRateSpanIfIdleLocked(now);
      Frame f = quick ? s_->popQuickLocked() : s_->popBulkLocked();
      sent_ += f.size();
      if (f.K == kindData) TxPayload_ += f.P.size();
      unackedCost_ += frameCostBytes(f);
      unacked_.push_back(sentRec{sent_, f, now});  // shares the payload with the batch
      batch.push_back(std::move(f));
      if (quick && s_->opts_.copyQuick) copyQuickLocked(batch.back(), now);
      // A quick frame ends its batch, which holds control frames at most besides it (they
      // come first, and quick frames before bulk ones): written alone, it travels in TLS
      // records of its own, and the peer reads it once it is in, not once the data written
      // with it is in too.
      if (quick) break;
    } else {
      if (hasRoomLocked(now)) {
        appLimited_ = true;
        // A reserved lane leaves its link's bulk data to the link's other tunnels.
        if (!reservedLaneLocked()) link_->appLimited = true;
      }
      break;
    }
    bytes += batch.back().size();
  }
}

void Tunnel::copyQuickLocked(const Frame& f, SteadyTime now) {
  const Scene sc = s_->sceneLocked(now);
  const std::size_t i = s_->slotLocked(*this);
  if (i == sc.tunnels.size()) return;
  const std::size_t j = sc.copyLane(i, f.size());
  if (j == sc.tunnels.size()) return;
  Tunnel& lane = *s_->tunnels_[j];
  lane.sameLock(*s_);
  lane.copies_.push_back(f);  // shares the payload
  lane.copyBytes_ += f.size();
  lane.wakeLocked();
}

Frame Tunnel::takeCopyLocked(SteadyTime now) {
  startRateSpanIfIdleLocked(now);
  Frame f = std::move(copies_.front());
  copies_.pop_front();
  copyBytes_ -= f.size();
  sent_ += f.size();  // the peer counts it in its acknowledgements like any other
  if (f.K == kindData) {
    TxPayload_ += f.P.size();
    DupTxPayload_ += f.P.size();
  }
  unacked_.push_back(sentRec{sent_, f, now, true});
  return f;
}

void Tunnel::startRateSpanIfIdleLocked(SteadyTime now) {
  if (sent_ != acked_) return;
  h_.startSpan(now, acked_);
  appLimited_ = false;
  for (const auto& t : s_->tunnels_) {
    t->sameLock(*s_);
    if (t->link_ == link_ && t->sent_ != t->acked_) return;
  }
  link_->h.startSpan(now, link_->acked);
  link_->appLimited = false;
}

void Tunnel::writer() {
  std::vector<Frame> batch;  // reused for every batch
  batch.reserve(kBatchFrames);
  for (;;) {
    {
      MutexLock lock(s_->mu_);
      for (;;) {
        if (dead_) return;
        gatherBatchLocked(batch, s_->clock_.now());
        if (!batch.empty()) break;
        waiting_ = true;
        lock.wait(wake_);
        waiting_ = woken_ = false;
      }
      if (s_->hasSeq()) s_->wakeSeqTakerLocked();  // another writer may take the rest
    }
    c_->setWriteDeadline(net::deadlineIn(s_->opts_.tunnelWriteTimeout));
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
    c_->setReadDeadline(net::deadlineIn(s_->opts_.tunnelReadTimeout));
    auto f = readFrame(br_);
    if (!f) {
      Kill(f.error());
      return;
    }
    bool dry = br_.buffered() == 0;
    SteadyTime now = s_->clock_.now();
    MutexLock lock(s_->mu_);
    handleFrameLocked(std::move(*f), now);
    ackIfDueLocked(dry);
  }
}

void Tunnel::handleFrameLocked(Frame&& f, SteadyTime now) {
  lastHeard_ = now;
  switch (f.T) {
    case frameSeq:
      // Counted whether or not the stream exists: both sides count every sequenced frame.
      {
        recvd_ += f.size();
        const std::uint64_t payload = f.K == kindData ? f.P.size() : 0;
        RxPayload_ += payload;
        if (!s_->handleSeqLocked(std::move(f))) DupRxPayload_ += payload;
        return;
      }
    case frameReset:
      s_->handleResetLocked(f);
      return;
    case frameWindow:
      s_->handleWindowLocked(f);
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
      lastPong_ = now;
      const Nanos srttBefore = h_.srtt;
      auto sinceEpoch = static_cast<std::uint64_t>((now - s_->epoch_).count());
      // A stamp from the future (a peer echoing garbage) gives no sample.
      Nanos before = h_.minRTT;
      if (f.A <= sinceEpoch) {
        const Nanos age(static_cast<Nanos::rep>(sinceEpoch - f.A));
        h_.rttSample(now, age);
        link_->stutter.rttSample(now, srttBefore, age);
        pongArrivedLocked(s_->epoch_ + Nanos(static_cast<Nanos::rep>(f.A)));
      }
      // A new minimum round trip can change which tunnel is the fastest.
      if (h_.minRTT != before && s_->hasSeq()) s_->wakeSeqTakerLocked();
      return;
    }
    default:
      return;
  }
}

void Tunnel::handleAckLocked(std::uint64_t a, SteadyTime now) {
  if (a <= acked_ || a > sent_) return;
  link_->acked += a - acked_;
  acked_ = a;
  lastAckAt_ = now;
  stalled_ = false;  // the wake-up below lets this writer take data again
  silent_ = false;
  while (!unacked_.empty() && unacked_.front().end <= acked_) {
    if (!unacked_.front().copy) unackedCost_ -= frameCostBytes(unacked_.front().f);
    unacked_.pop_front();
  }
  // A sequenced frame taken after them has arrived, so they have.
  while (!ctrlOut_.empty() && ctrlOut_.front().sentMark < acked_) ctrlOut_.pop_front();
  // A new sample span starts limited if the writer sits idle with room right now.
  const bool idle = waiting_ && hasRoomLocked(now);
  const SteadyTime sampleFrom = h_.rsAt;
  h_.rateSample(now, acked_, appLimited_);
  if (h_.rsAt != sampleFrom) appLimited_ = idle;
  const SteadyTime linkSampleFrom = link_->h.rsAt;
  link_->h.rateSample(now, link_->acked, link_->appLimited, kLinkRateSampleSpacing);
  if (link_->h.rsAt != linkSampleFrom) link_->appLimited = idle;
  wakeLocked();  // room, or the end of a stall, concerns this tunnel only
  s_->sendBudgetFreedLocked();
}

void Tunnel::ackIfDueLocked(bool readerDry) {
  if (recvd_ - ackSnt_ >= kAckStepBytes || (readerDry && ackSnt_ < recvd_)) {
    Frame ack{frameAck, 0, 0, recvd_, {}};
    // A writer that falls far behind (a peer that sends but does not read) gets no more
    // frames: the last queued ack takes the later total, which covers the earlier.
    if (ctrl_.size() >= kMaxTunnelCtrlFrames) {
      queueOnceLocked(std::move(ack));
    } else {
      ctrl_.push_back(std::move(ack));
      wakeLocked();
    }
    ackSnt_ = recvd_;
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
  while (s_->clock_.sleepUntil(next, &done_)) {
    MutexLock lock(s_->mu_);
    if (dead_) return;
    SteadyTime now = s_->clock_.now();
    if (++ticks % kPingEveryTicks == 0) queuePingLocked(now);
    checkStallLocked(now);
    checkSilenceLocked(now);
    // Session control frames that no writer was woken for (the choice of carrier moves with
    // time) are not left waiting.
    if (!s_->ctrl_.empty() && takesSessionCtrlLocked(now)) wakeLocked();
    ++pingerTicks_;
    next += kPingerTick;
    if (next <= now) next = now + kPingerTick;  // missed ticks are dropped
  }
}

void Tunnel::checkStallLocked(SteadyTime now) {
  if (stalled_ || unacked_.empty()) return;
  SteadyTime since = std::max(lastAckAt_, unacked_.front().at);
  link_->stutter.ackWait(now, h_.srtt, since);
  if (!otherUsableLocked()) return;  // the last healthy tunnel is never declared stalled
  Nanos threshold = stallThreshold(h_.srtt, h_.rate, sent_ - acked_);
  if (now - since < threshold) return;
  link_->stutter.note(now);  // its frames go again
  declareStallLocked();
}

void Tunnel::declareStallLocked() {
  stalled_ = true;
  ++Stalls_;
  requeueUnackedLocked();
  h_.rate /= 2;
  s_->wakeSeqTakerLocked();
}

void Tunnel::checkSilenceLocked(SteadyTime now) {
  if (!pongOverdueLocked(now)) return;
  const Nanos due = pongDeadline(h_.srtt);
  requeueCtrlLocked(now - due);  // out for longer than a pong may take: perhaps lost
  if (silent_ || now - lastHeard_ <= due) return;
  if (!otherUsableLocked())
    return;  // like a stall: the last usable tunnel is never declared silent
  silent_ = true;
  link_->stutter.note(now);
  requeueCtrlLocked(SteadyTime::max());
  // Its data in flight goes as a stall's does, without waiting for the stall rule (whose
  // threshold grows with the bytes in flight).
  if (!stalled_ && !unacked_.empty()) declareStallLocked();
  s_->wakeSeqTakerLocked();  // its link's lane may be another tunnel now
}

}  // namespace lumacord::mux
