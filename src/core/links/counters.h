// Byte counters of connections dialled over a link, and the rates derived from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/links/link_info.h"
#include "core/state/result_store.h"
#include "net/conn.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::core {

// The traffic counter of one link. Both values only grow; atomic, no lock.
struct ByteCtr {
  std::atomic<std::int64_t> rx{0};  // bytes read from the link side (downloaded)
  std::atomic<std::int64_t> tx{0};  // bytes written to the link side (uploaded)
};

// A connection that counts its traffic into a link's counter. Everything but reading,
// writing and half-closing passes straight through.
class CountConn final : public net::Conn {
 public:
  CountConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<ByteCtr> ctr)
      : inner_(std::move(inner)), ctr_(std::move(ctr)) {}

  Result<size_t> read(std::span<std::uint8_t> buf) override;
  Status write(std::span<const std::uint8_t> data) override;
  // Always offered: over a connection that cannot half-close it does nothing and succeeds.
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override;
  void close() override { inner_->close(); }
  void setReadDeadline(net::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  std::unique_ptr<net::Conn> inner_;
  std::shared_ptr<ByteCtr> ctr_;
};

// Down and up rates in bits per second.
struct LinkRate {
  double down = 0;
  double up = 0;
};

// The process-wide counters and rates of the links.
class Rates {
 public:
  static constexpr auto kSamplePeriod = std::chrono::milliseconds(500);

  Rates(Clock& clock, const ResultStore& results) : clock_(clock), results_(results) {}
  // Stops the sampling task (the core's instance lives until the process ends).
  ~Rates();

  // The link's shared counter, created on first use.
  std::shared_ptr<ByteCtr> ctrFor(const std::string& name);
  // Starts the sampling task on the first call; later calls return at once.
  void startRates();
  // Stores the interface rates the statistics loop measured for a link.
  void setIfRate(const std::string& name, double down, double up);
  // True when the link carries at least 75 % of its stored measured speed, downstream or up.
  bool busy(const LinkInfo& link) const;

  // One sampling pass over all counters, `elapsed` seconds after the previous one: each
  // connection rate becomes 0.4 x old + 0.6 x the new sample.
  void sample(double elapsedSeconds);
  LinkRate connRate(const std::string& name) const;

 private:
  void run();

  Clock& clock_;
  const ResultStore& results_;
  mutable std::mutex mu_;  // rateMu: guards the three maps and last_
  std::map<std::string, std::shared_ptr<ByteCtr>> byteCtrs_;           // guarded by mu_
  std::map<std::string, LinkRate> connRates_;                          // guarded by mu_
  std::map<std::string, LinkRate> ifRates_;                            // guarded by mu_
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> last_;  // guarded by mu_
  std::once_flag once_;                                                // ratesOnce
  Event stop_;
  std::thread sampler_;
};

// The busy rule on given numbers: stored Mbit/s against current bits per second.
bool isBusy(const LinkResult& stored, LinkRate conn, LinkRate iface);

}  // namespace lumacord::core
