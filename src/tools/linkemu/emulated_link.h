// One emulated link: a TCP listener whose every connection is forwarded to the link's
// upstream through a token bucket (the link's rate, shared by its connections) and a delay
// line (the one-way delay, with jitter) in each direction, and the link's state: up, paused
// or blackholed (nothing forwarded, connections kept open) or lost (connections closed, new
// ones refused). A rate schedule and flapping count from the epoch the link is given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/tcp.h"
#include "tools/linkemu/link_params.h"
#include "tools/linkemu/token_bucket.h"

namespace lumacord::linkemu {

enum class LinkState { kUp, kPaused, kBlackholed, kLost };

// Bytes are counted when they leave the link, i.e. after the delay.
struct LinkCounters {
  std::uint64_t down = 0;  // upstream -> client
  std::uint64_t up = 0;    // client -> upstream
  int conns = 0;           // connections forwarded now
  std::uint64_t accepted = 0;
};

class ForwardedConn;

// The part of a link that its connections' tasks share; it lives until the last task ends.
struct LinkCore {
  LinkCore(LinkParams s, std::string upstreamAddr, SteadyTime epoch);

  // Waits while the link is blackholed or paused. False when the link is lost or `closed` is
  // set: the caller stops forwarding.
  bool waitPassable(const std::atomic<bool>& closed);
  // Wakes every waitPassable (after a state change or a connection closing).
  void wakeAll();

  // Constant after construction.
  const LinkParams params;
  const std::string upstream;
  const std::size_t chunkBytes;  // largest piece read and paced at once
  TokenBucket toClient, toUpstream;

  std::atomic<std::uint64_t> deliveredDown{0}, deliveredUp{0}, accepted{0};

  std::mutex mu;                     // guards the state below
  std::condition_variable cv;        // state changes, connections closing, tasks ending
  LinkState state = LinkState::kUp;  // kUp, kBlackholed or kLost; a pause is pausedUntil
  SteadyTime pausedUntil{};
  std::set<std::shared_ptr<ForwardedConn>> conns;
  int tasks = 0;  // connection tasks still running
};

class EmulatedLink {
 public:
  // Listens on params.listen; connections go to params.to, or to `upstream` when that is empty.
  // A rate schedule counts from `epoch`.
  [[nodiscard]] static Result<std::unique_ptr<EmulatedLink>> start(
      LinkParams params, std::string upstream, SteadyTime epoch = std::chrono::steady_clock::now());
  // Closes the listener and every connection and waits until their tasks have ended.
  ~EmulatedLink();
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  const LinkParams& params() const { return core_->params; }
  // The address clients connect to ("127.0.0.1:port").
  std::string address() const { return listener_->address(); }

  // `duration`: of a pause (kPause); a later pause ends no earlier than an earlier one.
  void apply(LinkAction action, std::chrono::nanoseconds duration = {});
  LinkState state() const;
  LinkCounters counters() const;

 private:
  EmulatedLink(std::shared_ptr<LinkCore> core, std::unique_ptr<net::Listener> listener);
  void acceptLoop();
  void closeAll();

  const std::shared_ptr<LinkCore> core_;
  const std::unique_ptr<net::Listener> listener_;
  std::thread acceptThread_;
};

}  // namespace lumacord::linkemu
