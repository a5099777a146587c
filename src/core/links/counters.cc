/*
 * Measures the traffic of each link and decides from it whether the link is busy. CountConn adds
 * the bytes it moves to a shared ByteCtr, a sampling thread turns the growth of those counters
 * into smoothed rates, and busy weighs these and the separately supplied interface rates against
 * the link's stored speeds. The counters are atomics updated without a lock, while mu_ guards the
 * maps.
 */
#include "core/links/counters.h"

#include <algorithm>

namespace lumacord::core {

Result<size_t> CountConn::read(std::span<std::uint8_t> buf) {
  auto n = inner_->read(buf);
  // Relaxed order is enough, as the counter is not used to publish other data.
  if (n) ctr_->rx.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  return n;
}

Status CountConn::write(std::span<const std::uint8_t> data) {
  auto st = inner_->write(data);
  if (st) ctr_->tx.fetch_add(static_cast<std::int64_t>(data.size()), std::memory_order_relaxed);
  return st;
}

Status CountConn::closeWrite() {
  if (!inner_->canCloseWrite()) return {};
  return inner_->closeWrite();
}

Rates::~Rates() {
  // Must precede the join, since this event is what ends the sleep in run. Destroying a thread
  // that is still joinable would terminate the process.
  stop_.fire();
  if (sampler_.joinable()) sampler_.join();
}

std::shared_ptr<ByteCtr> Rates::ctrFor(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& c = byteCtrs_[name];
  if (!c) c = std::make_shared<ByteCtr>();
  return c;
}

void Rates::startRates() {
  std::call_once(once_, [this] { sampler_ = std::thread([this] { run(); }); });
}

void Rates::run() {
  SteadyTime prev = clock_.now();
  // Each target is the previous target plus the period, not the wake-up time plus the period, so
  // delays do not add up. The rate itself uses the time that really passed.
  for (SteadyTime next = prev + kSamplePeriod;; next += kSamplePeriod) {
    if (!clock_.sleepUntil(next, &stop_)) return;
    SteadyTime now = clock_.now();
    sample(std::chrono::duration<double>(now - prev).count());
    prev = now;
  }
}

void Rates::sample(double elapsedSeconds) {
  if (elapsedSeconds <= 0) return;
  std::lock_guard lock(mu_);
  for (const auto& [name, ctr] : byteCtrs_) {
    std::int64_t rx = ctr->rx.load(std::memory_order_relaxed);
    std::int64_t tx = ctr->tx.load(std::memory_order_relaxed);
    auto& [lastRx, lastTx] = last_[name];
    LinkRate& r = connRates_[name];
    // Bytes become bits per second, then are smoothed. From rate 0, 1,000,000 new bytes in 0.5 s
    // are a sample of 16 Mbit/s and give 9.6; the same again gives 0.4 x 9.6 + 0.6 x 16 = 13.44.
    r.down = 0.4 * r.down + 0.6 * (static_cast<double>(rx - lastRx) * 8 / elapsedSeconds);
    r.up = 0.4 * r.up + 0.6 * (static_cast<double>(tx - lastTx) * 8 / elapsedSeconds);
    lastRx = rx;
    lastTx = tx;
  }
}

LinkRate Rates::connRate(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = connRates_.find(name);
  return it == connRates_.end() ? LinkRate{} : it->second;
}

void Rates::setIfRate(const std::string& name, double down, double up) {
  std::lock_guard lock(mu_);
  ifRates_[name] = {down, up};
}

bool Rates::busy(const LinkInfo& link) const {
  // The stored result has its own lock; it is read before rateMu is taken.
  auto stored = results_.lastFor(link.name);
  if (!stored) return false;
  LinkRate conn, iface;
  {
    std::lock_guard lock(mu_);
    if (auto it = connRates_.find(link.name); it != connRates_.end()) conn = it->second;
    if (auto it = ifRates_.find(link.name); it != ifRates_.end()) iface = it->second;
  }
  return isBusy(*stored, conn, iface);
}

bool isBusy(const LinkResult& stored, LinkRate conn, LinkRate iface) {
  if (stored.down <= 0 && stored.up <= 0) return false;
  // The larger of the two rates counts, not their sum. With 100 Mbit/s stored, 75,000,000 bit/s on
  // either one is enough. A stored speed of zero leaves its direction out, as any rate would reach
  // it.
  if (stored.down > 0 && std::max(conn.down, iface.down) / 1e6 >= 0.75 * stored.down) return true;
  return stored.up > 0 && std::max(conn.up, iface.up) / 1e6 >= 0.75 * stored.up;
}

}  // namespace lumacord::core
