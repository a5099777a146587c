#include "mux/session.h"

#include <algorithm>

#include "util/task.h"

namespace lumacord::mux {
namespace {

SessionOptions withClock(SessionOptions opts) {
  if (!opts.clock) opts.clock = std::shared_ptr<Clock>(&systemClock(), [](Clock*) {});
  return opts;
}

}  // namespace

std::shared_ptr<Session> Session::NewSession(bool client, const SessionId& id,
                                             SessionOptions opts) {
  std::shared_ptr<Session> s(new Session(client, id, std::move(opts)));
  s->start();
  return s;
}

Session::Session(bool client, const SessionId& id, SessionOptions opts)
    : ID(id),
      Client(client),
      opts_(withClock(std::move(opts))),
      clock_(*opts_.clock),
      epoch_(clock_.now()),
      goneSince_(epoch_) {}

Session::~Session() = default;

void Session::start() {
  // The first round is fixed here, not when the task gets going, so that it is one period
  // after creation on whatever clock the session runs. Without its tasks a session cannot
  // work: it starts closed.
  if (!tryStartTask("session ticker", [self = shared_from_this(),
                                       first = epoch_ + kTickerPeriod] { self->ticker(first); }) ||
      !tryStartTask(
          "session drainer",
          [self = shared_from_this(), first = epoch_ + kDrainerPeriod] { self->drainer(first); })) {
    Close();
  }
}

std::shared_ptr<Tunnel> Session::AddTunnel(std::unique_ptr<net::Conn> c, std::string name) {
  SteadyTime now = clock_.now();
  std::shared_ptr<TunnelHost> host(shared_from_this(), static_cast<TunnelHost*>(this));
  std::shared_ptr<Tunnel> t;
  {
    MutexLock lock(mu_);
    if (closed_) {
      lock.unlock();
      t = std::make_shared<Tunnel>(std::move(host), std::move(c), std::move(name), now, nullptr);
      t->EndUnstarted();
      return t;
    }
    std::shared_ptr<LinkShare> link = linkShareLocked(name, now);
    t = std::make_shared<Tunnel>(std::move(host), std::move(c), std::move(name), now,
                                 std::move(link));
    tunnels_.push_back(t);
    wakeAllWritersLocked();  // the choice of the fastest tunnel may change
  }
  t->Start(now);
  return t;
}

std::shared_ptr<LinkShare> Session::linkShareLocked(const std::string& tunnelName, SteadyTime now) {
  std::erase_if(links_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<LinkShare>& held = links_[linkOfTunnel(tunnelName)];
  if (auto share = held.lock()) return share;
  auto share = std::make_shared<LinkShare>();
  share->h.rsAt = now;
  share->standby = standbyLinks_.contains(linkOfTunnel(tunnelName));
  held = share;
  return share;
}

std::vector<TunnelStat> Session::Stats() const {
  std::vector<TunnelStat> out;
  {
    MutexLock lock(mu_);
    SteadyTime now = clock_.now();
    out.reserve(tunnels_.size());
    for (const auto& t : tunnels_) {
      t->sameLock(*this);
      out.push_back(t->ledgerLocked().stat(t->Name, now, t->linkLocked()));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const TunnelStat& a, const TunnelStat& b) { return a.Name < b.Name; });
  return out;
}

Status Session::OpenStream(std::string_view target, std::unique_ptr<net::Conn>&& conn) {
  if (target.size() > kMaxPayloadBytes) return fail("Ziel zu lang");
  std::shared_ptr<Stream> st;
  {
    MutexLock lock(mu_);
    if (closed_) return fail(ErrorKind::kClosed, "Sitzung beendet");
    // Ids wrap after 2^31 streams; one still in use (a very long-lived stream) is skipped.
    while (streams_.contains(nextID_)) nextID_ += 2;
    st = std::make_shared<Stream>(nextID_);
    nextID_ += 2;
    st->conn = std::move(conn);
    streams_.emplace(st->id, st);
    enqueueLocked(st, kindOpen, Payload::copyOf(asBytes(target)));
  }
  if (!startStreamTask(&Session::streamWriter, st)) {
    // Nothing uses the connection yet: it goes back to the caller, the open is taken back.
    MutexLock lock(mu_);
    conn = std::move(st->conn);
    resetLocked(*st, true);
    return fail("keine Threads frei");
  }
  if (!startStreamTask(&Session::streamReader, st)) {
    // The writer may be using the connection: the reset closes it here.
    MutexLock lock(mu_);
    resetLocked(*st, true);
  }
  return {};
}

bool Session::startStreamTask(void (Session::*task)(std::shared_ptr<Stream>),
                              std::shared_ptr<Stream> st) {
  return tryStartTask("stream", [self = shared_from_this(), task, st = std::move(st)]() mutable {
    (self.get()->*task)(std::move(st));
  });
}

void Session::enqueueLocked(const std::shared_ptr<Stream>& st, std::uint8_t kind, Payload payload) {
  Frame f{frameSeq, kind, st->id, st->sendSeq++, std::move(payload)};
  qBytes_ += f.size();
  qCost_ += frameCostBytes(f);
  // sentBytes counts the data queued before this frame; once past the limit it only grows,
  // so the quick frames stay the first of pend.
  if (isQuickFrame(st->sentBytes)) {
    ++st->quickPend;
    ++quickFrames_;
  }
  st->pend.push_back(std::move(f));
  if (!st->inReady) {
    st->inReady = true;
    ready_.push_back(st);
  }
  wakeSeqTakerLocked();
}

Frame Session::popCtrlLocked() {
  Frame f = std::move(ctrl_.front());
  ctrl_.pop_front();
  return f;
}

void Session::requeueSeqLocked(std::vector<Frame>&& frames) {
  const bool waiting = !retx_.empty();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (reportedDeliveredLocked(*it)) continue;
    qBytes_ += it->size();
    qCost_ += frameCostBytes(*it);
    retx_.push_front(std::move(*it));
  }
  // Frames of two tunnels that failed one after the other go in each stream's order: the
  // peer waits for a stream's oldest missing frame, and a later tunnel's frames put first
  // would cross the slower link that takes over before it.
  if (waiting) {
    std::ranges::stable_sort(retx_, [](const Frame& a, const Frame& b) {
      return a.Stream != b.Stream ? a.Stream < b.Stream : a.A < b.A;
    });
  }
}

void Session::requeueCtrlLocked(std::vector<Frame>&& frames) {
  std::vector<Frame> again;
  again.reserve(frames.size());
  for (Frame& f : frames) {
    if (f.T == frameWindow) {
      // The count is absolute: the current one says at least as much. A stream that has
      // ended needs none.
      auto it = streams_.find(f.Stream);
      if (it == streams_.end() || it->second->dead) continue;
      f.A = it->second->delivered;
    } else if (closed_) {
      continue;  // a closed session sends no resets
    }
    again.push_back(std::move(f));
  }
  // Within maxCtrlFrames like every control frame: what does not fit goes, window
  // announcements first (the ticker repeats them), then the newest resets.
  const std::size_t room = ctrlRoomLocked();
  for (auto it = again.end(); again.size() > room && it != again.begin();) {
    --it;
    if (it->T == frameWindow) it = again.erase(it);
  }
  if (again.size() > room) again.resize(room);
  if (again.empty()) return;
  // Ahead of what waits: these are older.
  ctrl_.insert(ctrl_.begin(), std::make_move_iterator(again.begin()),
               std::make_move_iterator(again.end()));
  wakeAnyWriterLocked();
}

bool Session::receiveLocked(Frame&& f) {
  switch (f.T) {
    case frameSeq:
      return handleSeqLocked(std::move(f));
    case frameReset:
      handleResetLocked(f);
      return true;
    case frameWindow:
      handleWindowLocked(f);
      return true;
    default:
      return true;
  }
}

void Session::queueCopyLocked(std::size_t slot, const Frame& f) {
  Tunnel& lane = *tunnels_[slot];
  lane.sameLock(*this);
  lane.queueCopyLocked(f);
}

void Session::tunnelGoneLocked(const Tunnel& t) {
  std::erase_if(tunnels_, [&](const std::shared_ptr<Tunnel>& held) { return held.get() == &t; });
  if (tunnels_.empty()) goneSince_ = clock_.now();
}

bool Session::reportedDeliveredLocked(const Frame& f) const {
  if (f.K != kindData) return false;
  auto it = streams_.find(f.Stream);
  return it != streams_.end() && it->second->reportedDelivered(static_cast<std::uint32_t>(f.A));
}

void Session::dropReportedRetxLocked(std::uint32_t stream) {
  const std::size_t before = retx_.size();
  // A loop rather than erase_if: the thread-safety analysis does not follow the lock into a
  // lambda.
  for (auto it = retx_.begin(); it != retx_.end();) {
    if (it->Stream == stream && reportedDeliveredLocked(*it)) {
      qBytes_ -= it->size();
      qCost_ -= frameCostBytes(*it);
      it = retx_.erase(it);
    } else {
      ++it;
    }
  }
  if (retx_.size() != before) sendBudgetFreedLocked();
}

Frame Session::popSeqLocked() {
  if (retx_.empty()) return takeFromReadyLocked(0);
  Frame f = std::move(retx_.front());
  retx_.pop_front();
  qBytes_ -= f.size();
  qCost_ -= frameCostBytes(f);
  return f;
}

Frame Session::popQuickLocked() { return takeFromReadyLocked(quickStreamLocked()); }

Frame Session::popBulkLocked() {
  if (retx_.empty()) return takeFromReadyLocked(bulkStreamLocked());
  return popSeqLocked();
}

std::size_t Session::quickStreamLocked() const {
  if (quickFrames_ == 0) return ready_.size();
  std::size_t i = 0;
  while (i < ready_.size() && ready_[i]->quickPend == 0) ++i;
  return i;
}

std::size_t Session::bulkStreamLocked() const {
  std::size_t i = 0;
  while (i < ready_.size() && ready_[i]->quickPend > 0) ++i;
  return i;
}

std::uint64_t Session::quickHeadSizeLocked() const {
  std::size_t i = quickStreamLocked();
  return i < ready_.size() ? ready_[i]->pend.front().size() : 0;
}

std::uint64_t Session::bulkHeadSizeLocked() const {
  if (!retx_.empty()) return retx_.front().size();
  std::size_t i = bulkStreamLocked();
  return i < ready_.size() ? ready_[i]->pend.front().size() : 0;
}

Frame Session::takeFromReadyLocked(std::size_t i) {
  std::shared_ptr<Stream> st = std::move(ready_[i]);
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
  Frame f = std::move(st->pend.front());
  st->pend.pop_front();
  if (st->quickPend > 0) {
    --st->quickPend;
    --quickFrames_;
  }
  if (st->pend.empty()) {
    st->inReady = false;
  } else {
    ready_.push_back(std::move(st));
  }
  qBytes_ -= f.size();
  qCost_ -= frameCostBytes(f);
  return f;
}

std::shared_ptr<Stream> Session::newPeerStreamLocked(std::uint32_t id) {
  if (Client || closed_ || closedIDs_.contains(id)) return nullptr;
  // Streams reset while their dial is under way keep their places until it returns.
  if (opts_.maxStreams > 0 && static_cast<int>(streams_.size()) + lingering_ >= opts_.maxStreams) {
    refuseIdLocked(id);
    return nullptr;
  }
  if (opts_.sharedStreams && !opts_.sharedStreams->take()) {
    refuseIdLocked(id);
    return nullptr;
  }
  // The stream exists from its first frame, but gets tasks (writer, dial, reader) only with
  // its open frame: until then it holds frames only, within the budgets, for a limited time.
  auto st = std::make_shared<Stream>(id);
  st->budgeted = opts_.sharedStreams != nullptr;
  st->createdAt = clock_.now();
  streams_.emplace(id, st);
  return st;
}

void Session::refuseIdLocked(std::uint32_t id) {
  // Not remembered: a peer naming ever new ids must not fill the memory of ended ones.
  if (unknownResets_ >= kUnknownResetsPerTick) return;
  if (pushCtrlLocked(Frame{frameReset, 0, id, 0, {}})) ++unknownResets_;
}

bool Session::pushCtrlLocked(Frame f) {
  if (ctrlRoomLocked() == 0) return false;
  ctrl_.push_back(std::move(f));
  wakeAnyWriterLocked();
  return true;
}

std::size_t Session::ctrlRoomLocked() const {
  if (opts_.maxCtrlFrames == 0) return SIZE_MAX;
  return ctrl_.size() >= opts_.maxCtrlFrames ? 0 : opts_.maxCtrlFrames - ctrl_.size();
}

std::uint64_t Session::queuedCostLocked() const {
  std::uint64_t n = qCost_;
  for (const auto& t : tunnels_) {
    t->sameLock(*this);
    n += t->ledgerLocked().unackedCost;
  }
  return n;
}

std::uint64_t Session::HeldBytes() const {
  MutexLock lock(mu_);
  return heldBytes_;
}

std::uint64_t Session::QueuedBytes() const {
  MutexLock lock(mu_);
  return queuedCostLocked();
}

bool Session::handleSeqLocked(Frame&& f) {
  std::shared_ptr<Stream> st;
  if (auto it = streams_.find(f.Stream); it != streams_.end()) {
    st = it->second;
  } else {
    st = newPeerStreamLocked(f.Stream);
    if (!st) return !closedIDs_.contains(f.Stream);  // an ended stream's: a late copy
  }
  auto q = static_cast<std::uint32_t>(f.A);
  // Already delivered or waiting: a copy, or a retransmission of a frame that had arrived.
  // Nothing is charged for it, and the stream goes on.
  if (q < st->nextSeq || st->ooo.contains(q)) return false;
  const std::uint64_t cost = frameCostBytes(f);
  if (q - st->nextSeq > kMaxSeqAhead || st->heldFrames >= kMaxHeldFrames ||
      st->heldBytes + cost > kMaxHeldBytes || (f.P.empty() && st->emptyFrames >= kMaxEmptyFrames) ||
      (opts_.maxHeldBytes > 0 && heldBytes_ + cost > opts_.maxHeldBytes)) {
    resetLocked(*st, true);  // more than a peer that keeps to the window can send
    return true;
  }
  st->heldBytes += cost;
  heldBytes_ += cost;
  ++st->heldFrames;
  if (f.P.empty()) ++st->emptyFrames;
  const std::uint32_t expected = st->nextSeq;
  if (q == st->nextSeq) {
    deliverInOrderLocked(st, std::move(f));
  } else {
    if (st->ooo.empty()) st->gapSince = clock_.now();
    st->ooo.emplace(q, std::move(f));
  }
  for (auto it = st->ooo.begin(); it != st->ooo.end() && it->first == st->nextSeq;
       it = st->ooo.begin()) {
    Frame next = std::move(it->second);
    st->ooo.erase(it);
    deliverInOrderLocked(st, std::move(next));
  }
  // The missing frame came, but others are still missing: a new gap starts.
  if (st->nextSeq != expected && !st->ooo.empty()) st->gapSince = clock_.now();
  st->outCond.notify_all();
  return true;
}

void Session::deliverInOrderLocked(const std::shared_ptr<Stream>& st, Frame&& f) {
  ++st->nextSeq;
  switch (f.K) {
    case kindData:
    case kindFin:
      st->outq.push_back(std::move(f));  // held until the writer has written it
      return;
    case kindOpen:
      releaseHeldLocked(*st, f);
      if (!Client && !st->opened) {
        st->opened = true;
        st->target = std::string(asText(f.P.bytes()));
        // Frames that come meanwhile wait in outq for the connection that the dial brings.
        requestDialLocked(st);
      }
      return;
    default:  // unknown kind: its sequence number is used up
      releaseHeldLocked(*st, f);
      return;
  }
}

void Session::releaseHeldLocked(Stream& st, const Frame& f) {
  const std::uint64_t cost = frameCostBytes(f);
  st.heldBytes -= cost;
  heldBytes_ -= cost;
  --st.heldFrames;
}

void Session::dropHeldLocked(Stream& st) {
  st.outq.clear();
  st.ooo.clear();
  heldBytes_ -= st.heldBytes;
  st.heldBytes = 0;
  st.heldFrames = 0;
}

void Session::requestDialLocked(const std::shared_ptr<Stream>& st) {
  if (!dialQueue_.empty() || (opts_.maxDials > 0 && dialsInFlight_ >= opts_.maxDials)) {
    st->dialQueued = true;
    dialQueue_.push_back(st);
    return;
  }
  startDialLocked(st);
}

void Session::startDialLocked(const std::shared_ptr<Stream>& st) {
  if (opts_.sharedDials && !opts_.sharedDials->take()) {
    reportLocked(std::to_string(opts_.sharedDials->limit()) + " dials under way in all sessions");
    resetLocked(*st, true);
    return;
  }
  st->dialing = true;
  ++dialsInFlight_;
  if (!startStreamTask(&Session::dialStream, st)) {
    st->dialing = false;
    --dialsInFlight_;
    if (opts_.sharedDials) opts_.sharedDials->give();
    resetLocked(*st, true);
  }
}

void Session::dialEndedLocked(Stream& st) {
  st.dialing = false;
  --dialsInFlight_;
  if (opts_.sharedDials) opts_.sharedDials->give();
  if (st.dead) {
    // Reset while dialing (forgetStreamLocked): its place is free only now.
    --lingering_;
    if (st.budgeted) {
      st.budgeted = false;
      opts_.sharedStreams->give();
    }
  }
  while (!dialQueue_.empty() && (opts_.maxDials <= 0 || dialsInFlight_ < opts_.maxDials)) {
    std::shared_ptr<Stream> next = std::move(dialQueue_.front());
    dialQueue_.pop_front();
    next->dialQueued = false;
    startDialLocked(next);
  }
}

void Session::reportLocked(const std::string& why) {
  if (!opts_.report) return;
  if (reportsThisTick_ > 0) {
    ++unreported_;
    unreportedWhy_ = why;
    return;
  }
  ++reportsThisTick_;
  opts_.report("stream reset: " + why);
}

void Session::handleWindowLocked(const Frame& f) {
  auto it = streams_.find(f.Stream);
  if (it == streams_.end() || f.A <= it->second->peerDel) return;
  if (f.A > it->second->sentBytes) {
    // Delivery of bytes never sent: the peer's count is broken, and trusting it would let
    // the reader queue without bound.
    std::shared_ptr<Stream> st = it->second;
    resetLocked(*st, true);
    return;
  }
  Stream& st = *it->second;
  st.peerDel = f.A;
  while (!st.unreportedSizes.empty() &&
         st.reportedBytes + st.unreportedSizes.front() <= st.peerDel) {
    st.reportedBytes += st.unreportedSizes.front();
    st.unreportedSizes.pop_front();
  }
  // A frame that waits to go again after a stall may have arrived all the same (the stalled
  // tunnel's acknowledgements were what got lost): once reported delivered it is left out.
  if (!retx_.empty()) dropReportedRetxLocked(st.id);
  st.sendCond.notify_all();
}

void Session::handleResetLocked(const Frame& f) {
  auto it = streams_.find(f.Stream);
  if (it == streams_.end()) return;  // ended here already, or never seen: nothing to keep
  std::shared_ptr<Stream> st = it->second;
  resetLocked(*st, false);
}

void Session::queueWinLocked(Stream& st) {
  // Left to the ticker's repetition when the control queue is full.
  if (!pushCtrlLocked(Frame{frameWindow, 0, st.id, st.delivered, {}})) return;
  st.winSent = st.delivered;
  st.winFrames = st.deliveredFrames;
  st.winAt = clock_.now();
}

void Session::forgetStreamLocked(Stream& st) {
  if (auto it = streams_.find(st.id); it != streams_.end() && it->second.get() == &st) {
    streams_.erase(it);
  }
  closedIDs_.insert(st.id, clock_.now());
  if (st.dialing) {
    // The dial's task still runs for it: the place is given back when the dial returns.
    ++lingering_;
    return;
  }
  if (st.budgeted) {
    st.budgeted = false;
    opts_.sharedStreams->give();
  }
}

void Session::resetLocked(Stream& st, bool sendReset) {
  if (st.dead) return;
  st.dead = true;
  if (st.conn) st.conn->close();
  forgetStreamLocked(st);
  if (st.dialQueued) {
    st.dialQueued = false;
    std::erase_if(dialQueue_, [&](const std::shared_ptr<Stream>& q) { return q.get() == &st; });
  }
  for (const Frame& f : st.pend) {
    qBytes_ -= f.size();
    qCost_ -= frameCostBytes(f);
  }
  st.pend.clear();
  quickFrames_ -= st.quickPend;
  st.quickPend = 0;
  if (st.inReady) {
    st.inReady = false;
    std::erase_if(ready_, [&](const std::shared_ptr<Stream>& r) { return r.get() == &st; });
  }
  dropHeldLocked(st);
  if (sendReset && !closed_) (void)pushCtrlLocked(Frame{frameReset, 0, st.id, 0, {}});
  st.sendCond.notify_all();
  st.outCond.notify_all();
  sendBudgetFreedLocked();  // its queued frames are gone, and its reader must see `dead`
}

void Session::finishLocked(Stream& st) {
  if (st.dead || !st.readDone || !st.writeDone) return;
  st.dead = true;
  if (st.conn) st.conn->close();
  forgetStreamLocked(st);
  // Frames the peer sent beyond its fin are of no use now.
  dropHeldLocked(st);
  // Frames still in pend (the fin itself, perhaps) stay queued and are sent.
  st.sendCond.notify_all();
  st.outCond.notify_all();
}

void Session::dropQueuedLocked() {
  retx_.clear();
  for (const auto& st : ready_) {
    st->pend.clear();
    st->quickPend = 0;
    st->inReady = false;
  }
  ready_.clear();
  qBytes_ = 0;
  qCost_ = 0;
  quickFrames_ = 0;
  sendBudgetFreedLocked();
}

void Session::ResetStreams() {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<Stream>> all;
  all.reserve(streams_.size());
  for (const auto& [id, st] : streams_) all.push_back(st);
  for (const auto& st : all) resetLocked(*st, false);
  dropQueuedLocked();
}

int Session::TunnelCount() const {
  MutexLock lock(mu_);
  return static_cast<int>(tunnels_.size());
}

int Session::StreamCount() const {
  MutexLock lock(mu_);
  return static_cast<int>(streams_.size()) + lingering_;
}

SteadyTime Session::GoneSince() const {
  MutexLock lock(mu_);
  return goneSince_;
}

void Session::Close() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;  // from here on resetLocked queues no reset frames
    std::vector<std::shared_ptr<Stream>> all;
    for (const auto& [id, st] : streams_) all.push_back(st);
    for (const auto& st : all) resetLocked(*st, false);
    dropQueuedLocked();
    ctrl_.clear();
    tunnels = tunnels_;
  }
  stop_.fire();
  for (const auto& t : tunnels) t->Kill(Error(ErrorKind::kClosed, "Sitzung beendet"));
}

void Session::wakeSeqTakerLocked() {
  const Scene sc = sceneLocked(clock_.now());
  const Scene::Wake w = sc.seqTakers(hasQuickLocked(), hasBulkLocked());
  for (const std::size_t i : {w.quick, w.bulk}) {
    if (i == tunnels_.size()) continue;
    tunnels_[i]->sameLock(*this);
    tunnels_[i]->wakeLocked();
  }
}

Scene Session::sceneLocked(SteadyTime now) const {
  Scene sc;
  sc.now = now;
  sc.drainUntil = drainUntil_;
  sc.queuedBytes = qBytes_;
  sc.bulkHead = bulkHeadSizeLocked();
  sc.quickHead = quickHeadSizeLocked();
  std::vector<const LinkShare*> shares;  // of sc.links, in the same order
  shares.reserve(tunnels_.size());
  sc.tunnels.reserve(tunnels_.size());
  for (const auto& t : tunnels_) {
    t->sameLock(*this);
    const LinkShare& share = t->linkLocked();
    auto it = std::ranges::find(shares, &share);
    if (it == shares.end()) {
      shares.push_back(&share);
      sc.links.push_back(LinkView{share.h.rate, share.standby, share.stutter});
      it = shares.end() - 1;
    }
    sc.tunnels.push_back(t->viewLocked(static_cast<std::size_t>(it - shares.begin()), now));
  }
  return sc;
}

std::size_t Session::slotLocked(const Tunnel& t) const {
  auto it = std::ranges::find_if(tunnels_, [&](const auto& held) { return held.get() == &t; });
  return static_cast<std::size_t>(it - tunnels_.begin());
}

void Session::setLinkStandby(const std::string& link, bool standby) {
  MutexLock lock(mu_);
  if (standby) {
    standbyLinks_.insert(link);
  } else {
    standbyLinks_.erase(link);
  }
  if (auto it = links_.find(link); it != links_.end()) {
    if (auto share = it->second.lock()) share->standby = standby;
  }
  wakeAllWritersLocked();  // the links that carry data changed
}

void Session::wakeAnyWriterLocked() {
  const Scene sc = sceneLocked(clock_.now());
  const std::size_t i = sc.ctrlCarrier();
  if (i == tunnels_.size()) return;
  tunnels_[i]->sameLock(*this);
  tunnels_[i]->nudgeLocked();
}

void Session::wakeAllWritersLocked() {
  for (const auto& t : tunnels_) {
    t->sameLock(*this);
    t->wakeLocked();
  }
}

void Session::tickLocked(SteadyTime now) {
  std::vector<std::shared_ptr<Stream>> expired;
  for (const auto& [id, st] : streams_) {
    if (!Client && !st->opened && now - st->createdAt > kUnopenedStreamLife) {
      expired.push_back(st);
    } else if (!st->ooo.empty() && now - st->gapSince > kMaxGapAge) {
      expired.push_back(st);  // the missing frame is not coming
    } else if (st->delivered > 0 && !st->writeDone &&
               (st->delivered != st->winSent || now - st->winAt > kWindowRepeatAge)) {
      queueWinLocked(*st);
    }
  }
  for (const auto& st : expired) resetLocked(*st, true);
  closedIDs_.expire(now, kClosedIdMemory);
  unknownResets_ = 0;
  reportsThisTick_ = 0;
  if (unreported_ > 0) {
    // What the rate held back, in one line, counted as this period's report.
    ++reportsThisTick_;
    opts_.report(std::to_string(unreported_) + " more streams reset: " + unreportedWhy_);
    unreported_ = 0;
  }
  ++tickerRounds_;
}

void Session::ticker(SteadyTime firstRound) {
  SteadyTime next = firstRound;
  while (clock_.sleepUntil(next, &stop_)) {
    SteadyTime now;
    {
      MutexLock lock(mu_);
      now = clock_.now();
      tickLocked(now);
    }
    next += kTickerPeriod;
    if (next <= now) next = now + kTickerPeriod;  // missed rounds are dropped, not replayed
  }
}

void Session::drainer(SteadyTime firstRound) {
  SteadyTime next = firstRound;
  while (clock_.sleepUntil(next, &stop_)) {
    drainRound();
    next = clock_.now() + kDrainerPeriod;  // a fresh period after each round
  }
}

void Session::drainRound() {
  SteadyTime start;
  Nanos d;
  {
    MutexLock lock(mu_);
    ++drainerRounds_;
    bool busy = false;
    Nanos largest{0};
    SteadyTime now = clock_.now();
    for (const auto& t : tunnels_) {
      t->sameLock(*this);
      // Loaded, and its minimum round trip is old: only an emptied path can refresh it.
      busy |= t->ledgerLocked().wantsDrain(now, kDrainTriggerBytes);
      largest = std::max(largest, t->ledgerLocked().h.srtt);
    }
    if (!busy) return;
    d = drainLength(largest);
    start = clock_.now();
    drainUntil_ = start + d;  // every window is now kDrainWindowBytes
  }
  // Pings 3/5 into the phase, when the paths' queues have emptied, measure nearly unloaded
  // round trips for the minimum round-trip time.
  if (!clock_.sleepUntil(start + d * 3 / 5, &stop_)) return;
  SteadyTime until;
  {
    MutexLock lock(mu_);
    SteadyTime now = clock_.now();
    for (const auto& t : tunnels_) {
      t->sameLock(*this);
      t->queuePingLocked(now);
    }
    wakeAllWritersLocked();
    until = drainUntil_;
  }
  if (!clock_.sleepUntil(until, &stop_)) return;
  MutexLock lock(mu_);
  wakeAllWritersLocked();  // windows are back to normal: writers look again
}

}  // namespace lumacord::mux
