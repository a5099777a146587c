/*
 * Chooses links for new connections by weighted rotation, dials them in turn and carries the
 * traffic. pickLinks refreshes the table and returns an ordered list of copies, spreadDial works
 * through it and reports each outcome to dialed, and those failure counts steer the next
 * pickLinks. The mutex is held for choosing and recording but not while dialling or copying, so a
 * slow link does not hold up other connections.
 */
#include "core/proxy/spread.h"

#include <algorithm>

#include "core/proxy/route.h"
#include "net/copy.h"

namespace lumacord::core {

double spreadWeight(const std::optional<LinkResult>& measured) {
  if (!measured) return kDefaultSpreadWeight;
  // 40 down and 10 up give 45. The floor of 1 keeps a link measured at 0 in the rotation.
  return std::max(1.0, measured->down + measured->up / 2);
}

// With weights 3 and 1 and credits from 0, four steps choose 0, 0, 1, 0 and end at credits 0, 0
// again. What is added in a step is taken off the winner, so the sum of the credits stays the
// same.
size_t rotateWeighted(std::span<double> credits, std::span<const double> weights) {
  double sum = 0;
  size_t best = 0;
  for (size_t i = 0; i < credits.size(); ++i) {
    credits[i] += weights[i];
    sum += weights[i];
    if (credits[i] > credits[best]) best = i;
  }
  credits[best] -= sum;
  return best;
}

size_t heaviest(std::span<const double> weights) {
  return static_cast<size_t>(std::max_element(weights.begin(), weights.end()) - weights.begin());
}

double Spread::weightOf(const std::string& name) const {
  return spreadWeight(d_.results->lastFor(name));
}

std::vector<Spread::Pick> Spread::pickLinks(std::string_view host, std::string_view excluded) {
  // The scan runs before spreadMu is taken; the weights (result lock) are read under it.
  std::vector<LinkInfo> active = d_.activeLinks();
  bool sticky = isSticky(host);
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SpreadLink>> candidates;
  for (LinkInfo& link : active) {
    if (link.name == excluded) continue;
    auto& rec = table_[link.name];
    if (!rec) {
      rec = std::make_shared<SpreadLink>(link);
    } else if (rec->info.ip != link.ip || rec->info.index != link.index) {
      rec->info = link;  // a new address or interface: the credit and failures stay
    }
    candidates.push_back(rec);
  }
  // A link that has gone keeps its record while connections are open on it, so spreadActive still
  // shows them.
  std::erase_if(table_, [&](const auto& entry) {
    const auto& rec = entry.second;
    return rec->active.load() == 0 &&
           std::find(candidates.begin(), candidates.end(), rec) == candidates.end();
  });
  if (candidates.empty()) return {};

  const SteadyTime now = d_.clock->now();
  std::vector<std::shared_ptr<SpreadLink>> eligible;
  for (const auto& rec : candidates) {
    // Only a successful dial resets failCnt, so after the hold a single further failure puts the
    // link out for another 20 s.
    if (rec->failCnt < kSpreadFailStreak || now - rec->failAt > kSpreadFailHold) {
      eligible.push_back(rec);
    }
  }
  if (eligible.empty()) eligible = candidates;

  std::vector<double> weights, credits;
  for (const auto& rec : eligible) {
    weights.push_back(weightOf(rec->info.name));
    credits.push_back(rec->cur);
  }
  size_t chosen;
  // The rotation would move a sticky host from link to link, and so between public addresses.
  if (sticky) {
    chosen = heaviest(weights);  // the credits stay as they are
  } else {
    chosen = rotateWeighted(credits, weights);
    for (size_t i = 0; i < eligible.size(); ++i) eligible[i]->cur = credits[i];
  }

  std::vector<Pick> out;
  // The link is copied under the lock because a later pickLinks may rewrite rec->info while this
  // caller is still dialling.
  out.push_back({eligible[chosen], eligible[chosen]->info});
  for (size_t i = 0; i < eligible.size(); ++i) {
    if (i != chosen) out.push_back({eligible[i], eligible[i]->info});
  }
  return out;
}

void Spread::dialed(SpreadLink& rec, bool ok) {
  std::lock_guard lock(mu_);
  if (ok) {
    rec.failCnt = 0;
  } else {
    ++rec.failCnt;
    rec.failAt = d_.clock->now();
  }
}

Result<Spread::Dialled> Spread::spreadDial(std::string_view target, std::string_view excluded) {
  std::vector<Pick> picks = pickLinks(hostOf(target), excluded);
  if (picks.empty()) return fail(kNoLinkText);
  Error last;
  // With five links, three are dialled; with two, both.
  const size_t tries = std::min(picks.size(), static_cast<size_t>(kSpreadMaxTries));
  for (size_t i = 0; i < tries; ++i) {
    const Pick& p = picks[i];
    auto conn = d_.dial(p.link, target);
    dialed(*p.rec, conn.has_value());
    if (conn) {
      // Whoever receives the Dialled must take this count back when the connection ends, as
      // spreadRouteExcept does.
      p.rec->active.fetch_add(1);
      p.rec->total.fetch_add(1);
      return Dialled{std::move(*conn), p.rec, p.link};
    }
    last = std::move(conn.error());
  }
  return fail(std::move(last));
}

bool Spread::spreadRouteExcept(std::string_view target, std::unique_ptr<net::Conn>& conn,
                               std::string_view excluded) {
  auto up = spreadDial(target, excluded);
  if (!up) return false;
  d_.rates->startRates();
  CountConn counted(std::move(up->conn), d_.rates->ctrFor(up->link.name));
  // Blocks until the copying ends; only then may the count of open connections drop.
  net::pipeBoth(*conn, counted);
  up->rec->active.fetch_sub(1);
  return true;
}

std::map<std::string, std::int64_t> Spread::spreadActive() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [name, rec] : table_) out[name] = rec->active.load();
  return out;
}

}  // namespace lumacord::core
