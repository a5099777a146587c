/*
 * Groups connections by source, picks the pending one to evict, meters new connections with token
 * buckets and sums up failures in one log line. Buckets are refilled when they are looked at, from
 * the time passed in, so no timer is needed. Buckets, sources and reasons are all capped in
 * number, and what exceeds a cap is lumped together.
 */
#include "relay/admission.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "util/ip.h"

namespace lumacord::relay {

std::string sourceKey(std::string_view remote) {
  auto hp = splitHostPort(remote);
  auto ip = hp ? IpAddr::parse(hp->host) : std::nullopt;
  if (!ip) return std::string(remote);
  IpAddr a = ip->unmapped();
  if (a.isV4()) return a.toString();
  // Keeps the first 8 bytes and leaves the rest zero: "[2001:db8:1:2:3::9]:443" gives
  // "2001:db8:1:2::/64".
  std::array<std::uint8_t, 16> b{};
  std::copy_n(a.data(), 8, b.begin());
  return IpAddr::v6(b).toString() + "/64";
}

std::optional<std::size_t> evictionVictim(std::span<const PendingView> pending) {
  struct Holding {
    int count = 0;
    std::size_t oldest = 0;  // index of its oldest connection still in TLS
  };
  std::map<std::string_view, Holding> by;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].tlsDone) continue;
    // Input is oldest first, so the index stored when a source first appears is its oldest; later
    // hits just raise the count.
    auto [it, fresh] = by.try_emplace(pending[i].source, Holding{0, i});
    ++it->second.count;
  }
  std::optional<std::size_t> victim;
  int most = 0;
  for (const auto& [source, h] : by) {
    // Counts start at 1 and most at 0, so the first source sets victim before a tie can read it.
    // For sources A, B, B, A both hold two; A's oldest is 0 and B's is 1, so 0 is returned.
    if (h.count > most || (h.count == most && h.oldest < *victim)) {
      most = h.count;
      victim = h.oldest;
    }
  }
  return victim;
}

SourceBuckets::SourceBuckets(Options opts) : opts_(opts) {}

void SourceBuckets::refill(Bucket& b, SteadyTime now) const {
  if (now > b.at) {
    // With 8 per second and a burst of 32, half a second adds 4 tokens, and an empty bucket is
    // full after 4 s.
    double add = std::chrono::duration<double>(now - b.at).count() * opts_.perSecond;
    b.tokens = std::min(opts_.burst, b.tokens + add);
    b.at = now;
  }
}

void SourceBuckets::prune(SteadyTime now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    // A full bucket behaves just like a newly made one, so erasing it forgets nothing.
    it = it->second.tokens >= opts_.burst ? buckets_.erase(it) : std::next(it);
  }
}

bool SourceBuckets::take(const std::string& source, SteadyTime now) {
  auto it = buckets_.find(source);
  if (it == buckets_.end() && buckets_.size() >= opts_.maxSources) {
    // A full scan at most once per refill time: while every bucket stays in use, newcomers
    // share one bucket instead of paying for a scan each.
    auto refillTime = std::chrono::duration<double>(opts_.burst / opts_.perSecond);
    if (!pruned_ || now - lastPrune_ >= refillTime) {
      prune(now);
      pruned_ = true;
      lastPrune_ = now;
    }
  }
  Bucket* b;
  if (it != buckets_.end()) {
    b = &it->second;
  } else if (buckets_.size() < opts_.maxSources) {
    b = &buckets_.emplace(source, Bucket{opts_.burst, now}).first->second;
  } else {
    // The shared bucket outlives a prune, so its spent tokens still count when the map fills up
    // again.
    if (!shared_) shared_ = Bucket{opts_.burst, now};
    b = &*shared_;
  }
  refill(*b, now);
  // Fractions stay in the bucket and a refusal costs nothing, so repeated tries do not delay the
  // next token.
  if (b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

FailureTally::FailureTally(std::string singular, std::string plural)
    : singular_(std::move(singular)), plural_(std::move(plural)) {}

void FailureTally::add(std::string_view source, std::string_view reason) {
  ++count_;
  if (sources_.size() < kMaxSources) {
    sources_.emplace(source);
  } else if (!sources_.contains(std::string(source))) {
    // A source already in the set does not raise the flag, so exactly kMaxSources sources still
    // read as an exact count.
    moreSources_ = true;
  }
  if (auto it = reasons_.find(std::string(reason)); it != reasons_.end()) {
    ++it->second;
  } else if (reasons_.size() < kMaxReasons) {
    reasons_.emplace(reason, 1);
  } else {
    ++otherReasons_;
  }
}

std::optional<std::string> FailureTally::take(std::chrono::nanoseconds span) {
  if (count_ == 0) return std::nullopt;
  auto seconds = std::max<long long>(1, std::llround(std::chrono::duration<double>(span).count()));
  std::string line = std::to_string(count_) + " " + (count_ == 1 ? singular_ : plural_) +
                     " in the last " + std::to_string(seconds) + " s (from " +
                     (moreSources_ ? "more than " : "") + std::to_string(sources_.size()) +
                     (sources_.size() == 1 && !moreSources_ ? " source" : " sources") + "):";
  std::vector<std::pair<std::string, std::uint64_t>> byCount(reasons_.begin(), reasons_.end());
  // The map is sorted by text and the sort is stable, so reasons with equal counts come out
  // alphabetically.
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Added after sorting, so "other" stays last even when its count is the highest.
  if (otherReasons_ > 0) byCount.emplace_back("other", otherReasons_);
  for (std::size_t i = 0; i < byCount.size(); ++i) {
    line += (i == 0 ? " " : "; ") + std::to_string(byCount[i].second) + " " + byCount[i].first;
  }
  count_ = 0;
  sources_.clear();
  moreSources_ = false;
  reasons_.clear();
  otherReasons_ = 0;
  return line;
}

}  // namespace lumacord::relay
