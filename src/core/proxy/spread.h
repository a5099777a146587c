// Spread mode: while no tunnel is up, each new proxied connection is dialled directly over one
// link, and successive connections are spread over the links in proportion to their measured
// speed (a smooth weighted rotation). Links that keep failing sit out for a while; sticky
// hosts always go to the strongest link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/counters.h"
#include "core/links/link_info.h"
#include "core/state/result_store.h"
#include "net/conn.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumacord::core {

// The weight of a link without a stored measurement.
inline constexpr double kDefaultSpreadWeight = 10;
// At most this many links are dialled for one connection.
inline constexpr int kSpreadMaxTries = 3;
// A link whose last kSpreadFailStreak dials failed sits out for kSpreadFailHold after the
// last of them (unless every link does).
inline constexpr int kSpreadFailStreak = 2;
inline constexpr std::chrono::seconds kSpreadFailHold{20};
inline constexpr const char* kNoLinkText = "keine Leitung";

// The weight of a link from its stored measurement (Mbit/s): download + upload / 2, at least
// 1; kDefaultSpreadWeight without one.
double spreadWeight(const std::optional<LinkResult>& measured);

// One step of the smooth weighted rotation: adds each weight to its credit, chooses the
// greatest credit (the earliest among equals) and takes the sum of the weights off the chosen
// one. Over many steps each index is chosen in proportion to its weight, interleaved.
// Returns the chosen index. REQUIRES: credits.size() == weights.size() > 0.
size_t rotateWeighted(std::span<double> credits, std::span<const double> weights);

// The index of the greatest weight, the earliest among equals. REQUIRES: !weights.empty().
size_t heaviest(std::span<const double> weights);

// The spread state of one link. Shared: a dial keeps its record after releasing spreadMu.
struct SpreadLink {
  explicit SpreadLink(LinkInfo link) : info(std::move(link)) {}

  // Guarded by spreadMu.
  LinkInfo info;        // the link as last seen
  double cur = 0;       // running credit of the weighted rotation
  SteadyTime failAt{};  // when the last dial over the link failed
  int failCnt = 0;      // dial failures since the last success

  // Changed atomically, outside the lock.
  std::atomic<std::int64_t> active{0};  // spread connections carried right now
  std::atomic<std::int64_t> total{0};   // spread connections dialled since the record was made
};

// The spread-link table and the dialling over it. Every method may be called from many
// connection tasks at once.
class Spread {
 public:
  // A connection to target ("host:port") over the link; in test mode to the link's test
  // address, whatever the target.
  using Dialer = std::function<Result<std::unique_ptr<net::Conn>>(const LinkInfo& link,
                                                                  std::string_view target)>;
  struct Deps {
    std::function<std::vector<LinkInfo>()> activeLinks;  // the switched-on links, in order
    const ResultStore* results = nullptr;                // the weights
    Rates* rates = nullptr;                              // counters of carried connections
    Dialer dial;
    Clock* clock = nullptr;  // failure times
  };
  // Everything in deps must outlive this object.
  explicit Spread(Deps deps) : d_(std::move(deps)) {}
  Spread(const Spread&) = delete;
  Spread& operator=(const Spread&) = delete;

  // One entry of a choice: the record and a copy of its link, taken under spreadMu.
  struct Pick {
    std::shared_ptr<SpreadLink> rec;
    LinkInfo link;
  };

  // The order in which the active links other than `excluded` (empty: none) are tried for a
  // connection to host: the chosen link first, then the other eligible links in list order.
  // Empty without such a link. Makes, refreshes and prunes table records.
  std::vector<Pick> pickLinks(std::string_view host, std::string_view excluded);

  struct Dialled {
    std::unique_ptr<net::Conn> conn;
    std::shared_ptr<SpreadLink> rec;  // its `active` already counts conn
    LinkInfo link;                    // the link dialled over
  };
  // Dials target over the first (at most kSpreadMaxTries) links of pickLinks. Fails with
  // "keine Leitung" without a link, else with the last dial's error.
  [[nodiscard]] Result<Dialled> spreadDial(std::string_view target, std::string_view excluded);

  // Dials target over one link and carries conn to its end through a counting connection,
  // returning true; returns false without touching conn when no link could be dialled.
  bool spreadRouteExcept(std::string_view target, std::unique_ptr<net::Conn>& conn,
                         std::string_view excluded);

  // Link name -> spread connections open now, for every record of the table.
  std::map<std::string, std::int64_t> spreadActive() const;

  // The link's weight from the stored test result (takes the result lock).
  double weightOf(const std::string& name) const;

 private:
  // Records the outcome of one dial over rec. Takes spreadMu.
  void dialed(SpreadLink& rec, bool ok);

  const Deps d_;

  mutable std::mutex mu_;  // spreadMu: guards table_ and the locked fields of its records;
                           // taken before the result lock
  std::map<std::string, std::shared_ptr<SpreadLink>, std::less<>> table_;
};

}  // namespace lumacord::core
