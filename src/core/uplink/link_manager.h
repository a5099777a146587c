// The link manager keeps the bonded session supplied with tunnels: every 2 s, or at once on a
// wake-up, it takes the link list, decides which links carry tunnels to the configured relay,
// starts a run for each and stops the runs that no longer fit. It publishes the link list and
// the runs for the statistics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/links/link_info.h"
#include "core/links/links.h"
#include "core/state/config.h"
#include "core/state/settings.h"
#include "core/state/start_values.h"
#include "core/state/wake_signal.h"
#include "core/uplink/link_run.h"
#include "mux/session.h"
#include "util/clock.h"

namespace lumacord::core {

inline constexpr std::chrono::seconds kManagerRound{2};

// The settings a round reads, together under the settings lock.
struct UplinkSettings {
  std::shared_ptr<const ServerCfg> server;  // null without a server
  std::int64_t perLink = 0;                 // tunnels per link
};

// What the server identity of a run covers: a change of any of these replaces the run.
std::string runIdentity(const ServerCfg* server);

class LinkManager {
 public:
  struct Deps {
    std::function<std::vector<LinkInfo>()> listLinks;
    std::function<bool()> mainMode;
    std::function<std::optional<LinkInfo>()> primaryLink;
    std::function<bool(const std::string&)> isOff;
    // Whether a link stands by (its role); null: none does.
    std::function<bool(const std::string&)> standsBy;
    std::function<UplinkSettings()> settings;  // takes and releases the settings lock itself
    TunnelDialer dial;
    Clock* clock = nullptr;      // the rounds' period and the loops' back-off
    WakeSignal* wake = nullptr;  // starts the next round at once
  };

  // The published state, as one copy taken under linkMu.
  struct Published {
    std::vector<LinkInfo> linkList;  // every link of the last round, in list order
    std::map<std::string, std::shared_ptr<const LinkRun>> linkRuns;  // link name -> its run
  };

  explicit LinkManager(Deps deps);
  // Stops the manager and its runs and waits for every dial loop to end.
  ~LinkManager();
  LinkManager(const LinkManager&) = delete;
  LinkManager& operator=(const LinkManager&) = delete;

  // Starts the manager task, which keeps `sess` supplied with tunnels; the first round runs
  // at once. Call at most once.
  void start(std::shared_ptr<mux::Session> sess);

  // Ends the manager task and every run, and waits until each dial loop has ended (an attempt
  // under way is finished first: up to the dial timeout plus the hello's). The program's core
  // never stops; in-process cores stop before they go. Idempotent.
  void stop();

  Published published() const;

 private:
  void loop();
  void round();
  bool standsBy(const std::string& link) const { return d_.standsBy && d_.standsBy(link); }
  // Starts `perLink` dial loops for run. False when no task could be started; the loops that
  // did start end with the run, which the caller then stops.
  bool startLoops(const std::shared_ptr<LinkRun>& run, std::shared_ptr<const ServerCfg> server,
                  std::int64_t perLink);

  // Constant after construction (the session: from start on).
  const Deps d_;
  std::shared_ptr<mux::Session> sess_;
  std::thread task_;

  // Counts the dial loops that still run, so that stop() can wait for them; shared with the
  // loops' tasks, which may end after the manager has gone.
  struct Loops {
    std::mutex mu;  // guards active
    std::condition_variable ended;
    int active = 0;
  };
  const std::shared_ptr<Loops> loops_ = std::make_shared<Loops>();

  mutable std::mutex linkMu_;  // guards the fields below; never held together with cfgMu
  bool stopping_ = false;
  std::vector<LinkInfo> linkList_;
  std::map<std::string, std::shared_ptr<LinkRun>> linkRuns_;
};

// The manager's view of the core's links and settings.
LinkManager::Deps linkManagerDeps(const Links& links, const Settings& settings,
                                  const StartValues& start, WakeSignal& wake, Clock& clock);

}  // namespace lumacord::core
