#include "tools/linkemu/emulated_link.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <vector>

#include "util/encoding.h"
#include "util/task.h"

namespace lumacord::linkemu {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kUpstreamDialTimeout{5};
// Pacing granularity: about a millisecond of the link's rate per piece, at least one
// Ethernet frame's worth, so that a ping waits behind little data, as it would on a real link.
constexpr std::size_t kMinChunk = 1500;
constexpr std::size_t kMaxChunk = 16 * 1024;
constexpr std::size_t kUnlimitedChunk = 64 * 1024;
// The bucket holds a few pieces, so that a reader woken late (a busy machine) makes up for
// the lost time instead of losing rate.
constexpr std::size_t kBurstChunks = 4;
// The delay line holds what is in propagation; beyond this (a receiver that does not read)
// its reader stops taking bytes.
constexpr std::size_t kDelayLineSlack = 256 * 1024;

std::size_t chunkFor(const LinkParams& params) {
  if (params.rateBitsPerSecond == 0) return kUnlimitedChunk;
  auto perMs = static_cast<std::size_t>(params.bytesPerSecond() / 1000);
  return std::clamp(perMs, kMinChunk, kMaxChunk);
}

TokenBucket bucketFor(const LinkParams& params, std::size_t chunk, SteadyTime epoch) {
  if (params.rateSchedule.empty())
    return TokenBucket(params.bytesPerSecond(), kBurstChunks * chunk, epoch);
  std::vector<double> rates;
  for (auto bits : params.rateSchedule) rates.push_back(static_cast<double>(bits) / 8);
  return TokenBucket(RateSchedule(std::move(rates), params.rateEvery, epoch), kBurstChunks * chunk,
                     epoch);
}

}  // namespace

// One direction of one connection: the reader takes bytes from `from` at the link's rate
// and puts them into the delay line; the writer hands them to `to` once their delay is over.
class Pipe {
 public:
  Pipe(LinkCore& link, const std::atomic<bool>& closed, net::Conn& from, net::Conn& to,
       TokenBucket& bucket, std::atomic<std::uint64_t>& delivered)
      : link_(link),
        closed_(closed),
        from_(from),
        to_(to),
        bucket_(bucket),
        delivered_(delivered),
        delay_(link.params.oneWayDelay(), link.params.jitter, std::random_device{}()),
        cap_(kDelayLineSlack +
             static_cast<std::size_t>(
                 2 * link.params.bytesPerSecond() *
                 std::chrono::duration<double>(link.params.oneWayDelay() + link.params.jitter)
                     .count())) {}

  // Each returns true when its direction ended cleanly (end of stream passed on), false
  // when the connection must be closed.
  bool readLoop();
  bool writeLoop();
  // Wakes both loops so that they see closed_ (REQUIRES: closed_ set).
  void wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  struct Piece {
    SteadyTime due;
    Bytes data;  // empty: the end of the stream
  };

  bool push(Piece p);

  LinkCore& link_;
  const std::atomic<bool>& closed_;
  net::Conn& from_;
  net::Conn& to_;
  TokenBucket& bucket_;
  std::atomic<std::uint64_t>& delivered_;
  JitteredDelay delay_;  // used by readLoop only
  const std::size_t cap_;

  std::mutex mu_;               // guards line_ and queued_
  std::condition_variable cv_;  // pieces added or taken, closing
  std::deque<Piece> line_;
  std::size_t queued_ = 0;
};

bool Pipe::push(Piece p) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || queued_ < cap_; });
  if (closed_) return false;
  queued_ += p.data.size();
  line_.push_back(std::move(p));
  cv_.notify_all();
  return true;
}

bool Pipe::readLoop() {
  Bytes buf(link_.chunkBytes);
  for (;;) {
    if (!link_.waitPassable(closed_)) return false;
    auto n = from_.read(buf);
    if (!n) return false;
    if (*n == 0) return push({delay_.arrival(steady_clock::now()), {}});
    // Serialisation at the link's rate, then propagation.
    SteadyTime sent = bucket_.reserve(*n, steady_clock::now());
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, sent, [&] { return closed_.load(); })) return false;
    }
    if (!push({delay_.arrival(sent), Bytes(buf.begin(), buf.begin() + static_cast<long>(*n))})) {
      return false;
    }
  }
}

bool Pipe::writeLoop() {
  for (;;) {
    Piece p;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !line_.empty(); });
      if (closed_) return false;
      SteadyTime due = line_.front().due;
      if (cv_.wait_until(lock, due, [&] { return closed_.load(); })) return false;
      p = std::move(line_.front());
      line_.pop_front();
      queued_ -= p.data.size();
      cv_.notify_all();
    }
    // A blackhole holds what is on its way; it arrives (late) if the link comes back.
    if (!link_.waitPassable(closed_)) return false;
    if (p.data.empty()) return static_cast<bool>(to_.closeWrite());
    if (!to_.write(p.data)) return false;
    delivered_.fetch_add(p.data.size(), std::memory_order_relaxed);
  }
}

// One client connection and its upstream connection, forwarded both ways.
class ForwardedConn {
 public:
  ForwardedConn(LinkCore& link, std::unique_ptr<net::Conn> client)
      : link_(link), client_(std::move(client)) {}

  // Dials the upstream and forwards until both directions ended or one failed; then closes
  // both connections. Runs in the connection's own task.
  void run();
  // Closes both connections; every loop of this connection ends soon after. Any thread.
  void close();

 private:
  LinkCore& link_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<net::Conn> client_;
  std::unique_ptr<net::Conn> upstream_;  // set once by run(), under pipesMu_
  std::unique_ptr<Pipe> toUpstream_, toClient_;
  std::mutex pipesMu_;  // guards setting upstream_ and the pipes against close()
};

void ForwardedConn::run() {
  net::DialOptions opts;
  opts.timeout = kUpstreamDialTimeout;
  auto up = net::dialTcp(link_.upstream, opts);
  if (!up) {
    close();
    return;
  }
  {
    std::lock_guard lock(pipesMu_);
    upstream_ = std::move(*up);
    if (closed_) {
      upstream_->close();
      return;
    }
    toUpstream_ = std::make_unique<Pipe>(link_, closed_, *client_, *upstream_, link_.toUpstream,
                                         link_.deliveredUp);
    toClient_ = std::make_unique<Pipe>(link_, closed_, *upstream_, *client_, link_.toClient,
                                       link_.deliveredDown);
  }
  auto guarded = [this](Pipe* p, bool (Pipe::*loop)()) {
    if (!(p->*loop)()) close();
  };
  std::thread a(guarded, toUpstream_.get(), &Pipe::readLoop);
  std::thread b(guarded, toUpstream_.get(), &Pipe::writeLoop);
  std::thread c(guarded, toClient_.get(), &Pipe::readLoop);
  guarded(toClient_.get(), &Pipe::writeLoop);
  a.join();
  b.join();
  c.join();
  close();
}

void ForwardedConn::close() {
  if (closed_.exchange(true)) return;
  client_->close();
  std::lock_guard lock(pipesMu_);
  if (upstream_) upstream_->close();
  if (toUpstream_) toUpstream_->wake();
  if (toClient_) toClient_->wake();
  link_.wakeAll();
}

LinkCore::LinkCore(LinkParams s, std::string upstreamAddr, SteadyTime epoch)
    : params(std::move(s)),
      upstream(params.to.empty() ? std::move(upstreamAddr) : params.to),
      chunkBytes(chunkFor(params)),
      toClient(bucketFor(params, chunkBytes, epoch)),
      toUpstream(bucketFor(params, chunkBytes, epoch)) {}

bool LinkCore::waitPassable(const std::atomic<bool>& closed) {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed || state == LinkState::kLost) return false;
    if (state == LinkState::kBlackholed) {
      cv.wait(lock);
    } else if (steady_clock::now() < pausedUntil) {
      cv.wait_until(lock, pausedUntil);
    } else {
      return true;
    }
  }
}

void LinkCore::wakeAll() {
  { std::lock_guard lock(mu); }
  cv.notify_all();
}

Result<std::unique_ptr<EmulatedLink>> EmulatedLink::start(LinkParams params, std::string upstream,
                                                          SteadyTime epoch) {
  if (params.to.empty() && upstream.empty()) return fail("link " + params.name + ": no upstream");
  auto listener = net::Listener::listen(params.listen);
  if (!listener) return fail("link " + params.name + ": " + listener.error().text);
  auto core = std::make_shared<LinkCore>(std::move(params), std::move(upstream), epoch);
  return std::unique_ptr<EmulatedLink>(new EmulatedLink(std::move(core), std::move(*listener)));
}

EmulatedLink::EmulatedLink(std::shared_ptr<LinkCore> core, std::unique_ptr<net::Listener> listener)
    : core_(std::move(core)), listener_(std::move(listener)) {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

EmulatedLink::~EmulatedLink() {
  listener_->close();
  acceptThread_.join();
  {
    std::lock_guard lock(core_->mu);
    core_->state = LinkState::kLost;
  }
  closeAll();
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->tasks == 0; });
}

void EmulatedLink::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c) {
      if (c.error().is(ErrorKind::kClosed)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // out of descriptors
      continue;
    }
    core_->accepted.fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<ForwardedConn>(*core_, std::move(*c));
    bool lost;
    {
      std::lock_guard lock(core_->mu);
      lost = core_->state == LinkState::kLost;
      if (!lost) {
        core_->conns.insert(conn);
        ++core_->tasks;
      }
    }
    if (lost) {
      conn->close();  // a lost link answers nothing
      continue;
    }
    startTask("linkemu-conn", [core = core_, conn] {
      conn->run();
      std::lock_guard lock(core->mu);
      core->conns.erase(conn);
      --core->tasks;
      core->cv.notify_all();
    });
  }
}

void EmulatedLink::closeAll() {
  std::set<std::shared_ptr<ForwardedConn>> conns;
  {
    std::lock_guard lock(core_->mu);
    conns = core_->conns;
  }
  core_->cv.notify_all();
  for (const auto& c : conns) c->close();
}

void EmulatedLink::apply(LinkAction action, std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(core_->mu);
    switch (action) {
      case LinkAction::kLost:
        core_->state = LinkState::kLost;
        break;
      case LinkAction::kBlackhole:
        core_->state = LinkState::kBlackholed;
        break;
      case LinkAction::kRestore:
        core_->state = LinkState::kUp;
        core_->pausedUntil = {};
        break;
      case LinkAction::kPause:
        core_->pausedUntil = std::max(core_->pausedUntil, steady_clock::now() + duration);
        break;
    }
  }
  if (action == LinkAction::kLost) {
    closeAll();
  } else {
    core_->wakeAll();
  }
}

LinkState EmulatedLink::state() const {
  std::lock_guard lock(core_->mu);
  if (core_->state == LinkState::kUp && steady_clock::now() < core_->pausedUntil) {
    return LinkState::kPaused;
  }
  return core_->state;
}

LinkCounters EmulatedLink::counters() const {
  LinkCounters c;
  c.down = core_->deliveredDown.load(std::memory_order_relaxed);
  c.up = core_->deliveredUp.load(std::memory_order_relaxed);
  c.accepted = core_->accepted.load(std::memory_order_relaxed);
  std::lock_guard lock(core_->mu);
  c.conns = static_cast<int>(core_->conns.size());
  return c;
}

}  // namespace lumacord::linkemu
