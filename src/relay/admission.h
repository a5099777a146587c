// What the relay decides about connections that have not said their hello yet: which one
// gives way to a newcomer when every place is taken, how fast one source may bring new ones,
// and the counts of failed handshakes that its log sums up. Pure: no locks, no I/O, no
// clock of their own (times are arguments); the relay calls them under its locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/event.h"

namespace lumacord::relay {

// The source a connection counts against for every per-source limit: its IPv4 address, or
// the /64 network of an IPv6 address ("2001:db8:1:2::/64"), since one subscriber holds a
// whole /64. An IPv4-mapped IPv6 address counts as its IPv4 address. `remote` is "ip:port"
// or "[v6]:port"; a text that is no address stands for itself.
std::string sourceKey(std::string_view remote);

// A connection in its handshake, as the eviction rule sees it.
struct PendingView {
  std::string_view source;  // sourceKey of its address
  bool tlsDone = false;     // finished TLS: it keeps its place until its hello deadline
};

// Which pending connection gives way to a newcomer when every place is taken. `pending` is
// oldest first. Only connections still in TLS may go. Of those, the source that holds the
// most gives up its oldest; among sources that hold equally many, the one whose oldest
// connection is the oldest. So a source never loses its only connection while another source
// holds more. nullopt when every pending connection has finished TLS (the newcomer is then
// refused).
[[nodiscard]] std::optional<std::size_t> evictionVictim(std::span<const PendingView> pending);

// New connections per source as token buckets: each source may bring `burst` at once and
// `perSecond` after that. Memory is bounded: at most `maxSources` buckets are kept; a bucket
// that has filled up again is the same as none and is dropped when room is needed, and while
// every kept bucket is in use, sources without one share a single bucket.
class SourceBuckets {
 public:
  struct Options {
    double perSecond = 8;
    double burst = 32;
    std::size_t maxSources = 4096;
  };
  explicit SourceBuckets(Options opts);

  // Takes a token from the bucket of `source` at `now`: false when it has none left.
  // `now` never goes back between calls (a steady clock).
  [[nodiscard]] bool take(const std::string& source, SteadyTime now);
  // Buckets kept now (the shared one not counted).
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    SteadyTime at{};  // when tokens was right
  };
  // Refills b up to the burst for the time since b.at.
  void refill(Bucket& b, SteadyTime now) const;
  // Drops every bucket that has filled up again.
  void prune(SteadyTime now);

  const Options opts_;
  std::unordered_map<std::string, Bucket> buckets_;
  // For sources without a bucket of their own while all are in use; made when first needed.
  std::optional<Bucket> shared_;
  SteadyTime lastPrune_{};  // prune() runs at most once per refill time while full
  bool pruned_ = false;
};

// Failures of one kind between two summaries: how many, from how many sources and for which
// reasons, in bounded memory. A reason is a fixed text of the relay or its libraries, never
// something a peer sent.
class FailureTally {
 public:
  // `singular` and `plural` name a failure ("handshake failed", "handshakes failed").
  FailureTally(std::string singular, std::string plural);

  void add(std::string_view source, std::string_view reason);
  // The line that sums up the failures added since the last call, covering `span` (rounded
  // to whole seconds, at least 1): "12 handshakes failed in the last 60 s (from 3 sources):
  // 10 timeout; 2 tls handshake: ...", reasons by count. nullopt when there were none. Starts
  // afresh.
  [[nodiscard]] std::optional<std::string> take(std::chrono::nanoseconds span);

  static constexpr std::size_t kMaxSources = 4096;  // counted exactly up to here
  static constexpr std::size_t kMaxReasons = 8;     // further reasons count as "other"

 private:
  const std::string singular_, plural_;
  std::uint64_t count_ = 0;
  std::set<std::string> sources_;
  bool moreSources_ = false;  // a source beyond kMaxSources came
  std::map<std::string, std::uint64_t> reasons_;
  std::uint64_t otherReasons_ = 0;
};

}  // namespace lumacord::relay
