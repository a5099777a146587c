// Link roles at work: which links carry nothing now (backup links, and metered links at their
// cap, while another link is usable), the month's bytes of every link, the 80 % notice of a
// metered link's cap, and the "role" command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control/command.h"
#include "control/dispatcher.h"
#include "core/links/usage_meter.h"
#include "core/state/config.h"
#include "core/state/event_writer.h"
#include "core/state/settings.h"
#include "mux/tunnel_stat.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::core {

// One link as the role rules see it.
struct RoleView {
  std::string name;
  LinkRole role;
  std::int64_t monthBytes = 0;
  bool usable = false;  // listed, switched on, and not down, stalled or silent
};

// Whether a link stands by: backup, or metered with its cap reached.
bool standsBy(const LinkRole& role, std::int64_t monthBytes);

// The links that carry nothing now: the links that stand by, while a link that does not is
// usable. When none is, nothing is held back: the standby links take over.
std::set<std::string> heldBackLinks(std::span<const RoleView> links);

// A listed, switched-on link and whether it is usable: without a run of dial loops (no
// tunnels are wanted over it: main-link mode's primary, spread mode) it is; with one, at
// least one of its tunnels must be neither stalled nor silent (TunnelStat::Stalled covers
// both). Tunnels are matched to links by the part of their name before "#".
struct LinkUse {
  std::string name;
  bool usable = false;
};
std::vector<LinkUse> linkUses(const std::vector<std::string>& switchedOn,
                              const std::set<std::string>& withRun,
                              std::span<const mux::TunnelStat> tunnels);

// The role a "role" command asks for, or its German error.
[[nodiscard]] Result<LinkRole> roleFromCommand(const control::Command& cmd);

// The notice event of a metered link that used 80 % of its cap this month.
nlohmann::ordered_json usageNotice(const std::string& link, const std::string& month,
                                   std::int64_t monthBytes, std::int64_t capMb);

class LinkRoles {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(250);  // counting and standby
  static constexpr auto kSaveEvery = std::chrono::seconds(10);   // the state file

  struct Deps {
    Settings* settings;  // the roles; "role" changes them
    EventWriter* events;
    Clock* clock;           // ticks, the save spacing and (wall time) the month
    std::string usagePath;  // the state file
    // The listed, switched-on links with their usability (linkUses); takes its own locks.
    std::function<std::vector<LinkUse>()> links;
    // Tells the bonded session which links stand by (called on every change, and once for
    // each standby link when it is first seen). Null: no session.
    std::function<void(const std::string& link, bool standby)> setStandby;
    std::function<void()> emitState;  // after a "role" command changed the roles
  };

  explicit LinkRoles(Deps deps);
  // Stops the task and saves the state file.
  ~LinkRoles();
  LinkRoles(const LinkRoles&) = delete;
  LinkRoles& operator=(const LinkRoles&) = delete;

  // Reads the state file, runs the first tick and starts the task that ticks every kTick.
  // Call at most once.
  void start();
  // Ends the task, then collects and saves what was counted. Idempotent.
  void stop();

  // One pass at the clock's time: counts, starts a new month, sends due notices, updates
  // the held-back links and the session's standby marks, and saves when kSaveEvery has
  // passed since the last save. Called by the task (tests call it directly).
  void tick();

  // The links held back as of the last tick.
  std::set<std::string> heldBack() const;
  // Whether the link stands by (as the session was told at the last tick).
  bool standsBy(const std::string& link) const;
  // Whether an automatic speed test leaves the link out: held back, or metered.
  bool autoSkips(const std::string& link) const;
  // The role and the month's bytes of a link, as of the last tick.
  LinkRole roleOf(const std::string& link) const;
  std::int64_t monthBytes(const std::string& link) const { return meter_.monthBytes(link); }
  // Where connections over `link` count their socket bytes.
  std::shared_ptr<net::ByteTally> tallyFor(const std::string& link) {
    return meter_.tallyFor(link);
  }

  // Adds the handler of "role". The dispatcher must not outlive this object.
  void addCommands(control::Dispatcher& d);

 private:
  void setRole(const control::Command& cmd);
  void run();
  // Brings marks_ in line with the roles; returns the marks that changed. REQUIRES: tickMu_.
  std::vector<std::pair<std::string, bool>> updateMarks(
      const std::map<std::string, LinkRole>& roles);

  const Deps d_;
  UsageMeter meter_;  // guards itself

  Event stop_;
  std::thread task_;

  // Serialises ticks (the task's and the command's). Held across a tick, which takes cfgMu,
  // linkMu, the session's lock and outMu inside it; never taken under any of them.
  std::mutex tickMu_;
  std::map<std::string, bool> marks_;  // guarded by tickMu_: standby marks given the session
  SteadyTime lastSave_{};              // guarded by tickMu_

  mutable std::mutex mu_;                  // guards the three members below; innermost
  std::set<std::string> heldBack_;         // as of the last tick
  std::set<std::string> standing_;         // the links marked standby at the last tick
  std::map<std::string, LinkRole> roles_;  // the settings' roles at the last tick
};

}  // namespace lumacord::core
