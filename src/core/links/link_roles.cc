/*
 * Decides which links rest and which carry traffic, from their roles, the bytes counted this month
 * and whether they are usable. Each tick collects the counts, sends due notices, works out the
 * held-back links and the standby marks, and publishes them under mu_ for the query methods. Ticks
 * come from the background task, from start and from the "role" command, and tickMu_ keeps them
 * from overlapping. The queries answer from the last published tick, except for the byte counts,
 * which come straight from the meter.
 */
#include "core/links/link_roles.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "core/links/link_stat.h"
#include "util/task.h"

namespace lumacord::core {

bool standsBy(const LinkRole& role, std::int64_t monthBytes) {
  switch (role.role) {
    case Role::kBackup:
      return true;
    case Role::kMetered:
      return capReached(role.capMb, monthBytes);
    case Role::kNormal:
      break;
  }
  return false;
}

// Example: with a backup link A and a normal link B, A is held back while B is usable. Once B
// stalls, no carrier is left, the set is cleared and A may carry traffic.
std::set<std::string> heldBackLinks(std::span<const RoleView> links) {
  std::set<std::string> standby;
  bool carrierUsable = false;
  for (const RoleView& l : links) {
    // A link that stands by does not count as a carrier even when usable; otherwise two backup
    // links could hold each other back.
    if (standsBy(l.role, l.monthBytes)) {
      standby.insert(l.name);
    } else if (l.usable) {
      carrierUsable = true;
    }
  }
  if (!carrierUsable) standby.clear();
  return standby;
}

std::vector<LinkUse> linkUses(const std::vector<std::string>& switchedOn,
                              const std::set<std::string>& withRun,
                              std::span<const mux::TunnelStat> tunnels) {
  auto grouped = byLink({tunnels.begin(), tunnels.end()});
  std::vector<LinkUse> out;
  for (const std::string& name : switchedOn) {
    bool usable = true;
    // A link with a run but no tunnels in the list counts as unusable, since nothing can carry its
    // traffic yet. One tunnel that is not stalled is enough to make it usable.
    if (withRun.contains(name)) {
      auto it = grouped.find(name);
      usable =
          it != grouped.end() && std::any_of(it->second.begin(), it->second.end(),
                                             [](const mux::TunnelStat& t) { return !t.Stalled; });
    }
    out.push_back({name, usable});
  }
  return out;
}

Result<LinkRole> roleFromCommand(const control::Command& cmd) {
  if (cmd.text("link").empty()) return fail("Keine Leitung angegeben");
  std::optional<Role> role = roleFromSpelling(cmd.text("role"));
  if (!role) return fail("Unbekannte Rolle: erlaubt sind normal, backup und metered");
  std::optional<std::int64_t> cap = cmd.number("cap_mb");
  // A cap sent with another role is refused rather than dropped, so the sender learns that it
  // would have no effect.
  if (*role != Role::kMetered) {
    if (cap) return fail("Eine Obergrenze (cap_mb) gibt es nur für gemessene Leitungen");
    return LinkRole{*role, 0};
  }
  if (!cap) return fail("Für eine gemessene Leitung fehlt die Obergrenze (cap_mb)");
  if (*cap < 1) return fail("Die Obergrenze muss mindestens 1 MB sein");
  if (*cap > kMaxCapMb) {
    return fail("Die Obergrenze darf höchstens " + std::to_string(kMaxCapMb) + " MB sein");
  }
  return LinkRole{Role::kMetered, *cap};
}

nlohmann::ordered_json usageNotice(const std::string& link, const std::string& month,
                                   std::int64_t monthBytes, std::int64_t capMb) {
  // Whole decimal megabytes, rounded down: 1,999,999 bytes read as 1 MB. The exact count goes out
  // in month_bytes.
  std::int64_t usedMb = monthBytes / 1'000'000;
  return nlohmann::ordered_json{
      {"ev", control::ev::kUsage},
      {"link", link},
      {"month", month},
      {"month_bytes", monthBytes},
      {"cap_mb", capMb},
      {"msg", "Die Leitung " + link + " hat in diesem Monat " + std::to_string(usedMb) +
                  " MB von " + std::to_string(capMb) +
                  " MB verbraucht (80 %). Bei der Obergrenze dient sie nur noch als Reserve."}};
}

LinkRoles::LinkRoles(Deps deps) : d_(std::move(deps)), meter_(d_.usagePath) {}

LinkRoles::~LinkRoles() { stop(); }

// The state file is loaded before the first tick, so that tick judges caps by the saved month's
// bytes. That tick runs before the thread exists, so the queries have answers as soon as start
// returns.
void LinkRoles::start() {
  meter_.load();
  {
    std::lock_guard lock(tickMu_);
    // Starts the save spacing now; left at its zero value, it could make the first tick save at
    // once.
    lastSave_ = d_.clock->now();
  }
  tick();
  task_ = std::thread([this] { run(); });
}

void LinkRoles::stop() {
  stop_.fire();
  // Joined before tickMu_ is taken: the task may be inside a tick that needs the lock, and waiting
  // for it with the lock held would deadlock. The joinable check lets stop run again from the
  // destructor.
  if (task_.joinable()) task_.join();
  std::lock_guard lock(tickMu_);
  meter_.collect(monthOf(d_.clock->wallNow()));
  (void)meter_.save();  // a failure loses at most what the next start would have read
}

void LinkRoles::run() {
  while (d_.clock->sleepFor(kTick, &stop_)) tick();
}

void LinkRoles::tick() {
  std::lock_guard lock(tickMu_);
  const std::string month = monthOf(d_.clock->wallNow());
  // Collected first, so that the notices, the held-back links and the marks below all include the
  // bytes counted up to now.
  meter_.collect(month);
  auto roles = d_.settings->read([](const Config& c) { return c.roles; });

  for (const auto& [name, role] : roles) {
    if (role.role == Role::kMetered && meter_.takeNotice(name, role.capMb)) {
      d_.events->emit(usageNotice(name, month, meter_.monthBytes(name), role.capMb));
    }
  }

  std::vector<RoleView> views;
  for (const LinkUse& use : d_.links()) {
    auto it = roles.find(use.name);
    // A link without a stored role gets the default LinkRole.
    LinkRole role = it != roles.end() ? it->second : LinkRole{};
    views.push_back({use.name, role, meter_.monthBytes(use.name), use.usable});
  }
  std::set<std::string> held = heldBackLinks(views);

  // Marks ignore whether another link is usable, unlike held: a backup link keeps its mark even
  // while it has to carry the traffic.
  auto changed = updateMarks(roles);
  std::set<std::string> standing;
  for (const auto& [name, mark] : marks_) {
    if (mark) standing.insert(name);
  }

  {
    // All three are replaced under one lock, so no query sees them half updated. The block ends
    // before setStandby is called, because a callback that asks standsBy needs mu_ itself.
    std::lock_guard inner(mu_);
    heldBack_ = std::move(held);
    standing_ = std::move(standing);
    roles_ = std::move(roles);
  }
  // After standing_ is set: the link manager, woken through setStandby, redials the link's
  // tunnels with the new mark.
  if (d_.setStandby) {
    for (const auto& [name, standby] : changed) d_.setStandby(name, standby);
  }

  SteadyTime now = d_.clock->now();
  if (now - lastSave_ >= kSaveEvery) {
    (void)meter_.save();  // retried at the next spacing on failure
    lastSave_ = now;
  }
}

std::vector<std::pair<std::string, bool>> LinkRoles::updateMarks(
    const std::map<std::string, LinkRole>& roles) {
  // The session's marks follow the roles of every link that has or had one.
  std::set<std::string> names;
  for (const auto& [name, role] : roles) names.insert(name);
  // Links that had a mark are included because a role may have been erased; their mark must still
  // be taken back.
  for (const auto& [name, mark] : marks_) names.insert(name);
  std::vector<std::pair<std::string, bool>> changed;
  for (const std::string& name : names) {
    auto it = roles.find(name);
    bool standby = it != roles.end() && core::standsBy(it->second, meter_.monthBytes(name));
    auto mark = marks_.find(name);
    // A link never marked counts as not standing by, so a normal link causes no call. When a
    // backup role is erased, the mark true differs from false and is reported once; the next tick
    // finds false and skips it.
    if (mark != marks_.end() ? mark->second == standby : !standby) continue;
    marks_[name] = standby;
    changed.emplace_back(name, standby);
  }
  return changed;
}

std::set<std::string> LinkRoles::heldBack() const {
  std::lock_guard lock(mu_);
  return heldBack_;
}

bool LinkRoles::standsBy(const std::string& link) const {
  std::lock_guard lock(mu_);
  return standing_.contains(link);
}

bool LinkRoles::autoSkips(const std::string& link) const {
  std::lock_guard lock(mu_);
  // A metered link is left out even below its cap, when it is not held back, so the role is
  // checked as well.
  if (heldBack_.contains(link)) return true;
  auto it = roles_.find(link);
  return it != roles_.end() && it->second.role == Role::kMetered;
}

LinkRole LinkRoles::roleOf(const std::string& link) const {
  std::lock_guard lock(mu_);
  auto it = roles_.find(link);
  return it != roles_.end() ? it->second : LinkRole{};
}

void LinkRoles::setRole(const control::Command& cmd) {
  Result<LinkRole> role = roleFromCommand(cmd);
  if (!role) {
    d_.events->emit(nlohmann::ordered_json{
        {"ev", control::ev::kRole}, {"ok", false}, {"error", role.error().text}});
    return;
  }
  const std::string& link = cmd.text("link");
  d_.settings->update([&](Config& c) {
    if (role->role == Role::kNormal) {
      // Normal is stored as no entry at all, which also drops an earlier cap.
      c.roles.erase(link);
    } else {
      c.roles[link] = *role;
    }
  });
  // At once, not at the next tick: a raised cap or a new backup link applies now.
  tick();
  // Sent after the tick, so the new role is already in force when the answer and the state go out.
  d_.events->emit(nlohmann::ordered_json{{"ev", control::ev::kRole}, {"ok", true}});
  if (d_.emitState) d_.emitState();
}

void LinkRoles::addCommands(control::Dispatcher& d) {
  d.on(control::CommandId::kRole, [this](const control::Command& c) { setRole(c); });
}

}  // namespace lumacord::core
