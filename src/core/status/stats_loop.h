// The statistics loop: once a second one "stats" event tells the front end how every link is
// doing (state, interface and tunnel rates, ping, share) and a few process-wide facts (mode,
// tunnels, streams, a waiting iPhone, the default route's interface and whether it is the
// wrong one). It also feeds each link's interface rates to the busy test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/links/counters.h"
#include "core/links/direct_ping.h"
#include "core/links/link_stat.h"
#include "core/links/links.h"
#include "core/state/event_writer.h"
#include "mux/tunnel_stat.h"
#include "platform/counters.h"
#include "platform/link_scan.h"
#include "platform/route.h"
#include "platform/tool_runner.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::core {

// One "stats" event. Rates in bits per second.
struct StatsEvent {
  double down = 0;              // sum of the links' interface download rates
  double up = 0;                // sum of the links' interface upload rates
  double boostDown = 0;         // sum of the links' tunnel payload download rates
  double boostUp = 0;           // sum of the links' tunnel payload upload rates
  std::vector<LinkStat> links;  // in display order
  std::string mode;
  std::int64_t tunnels = 0;
  std::int64_t streams = 0;
  bool phoneWaiting = false;
  std::string routeIface;  // the default route's interface; empty when unknown
  bool orderWrong = false;
};

// The event's JSON object: "ev" "stats" and eleven more keys; "links" null without a link.
nlohmann::json toJson(const StatsEvent& ev);

// An iPhone or iPad is plugged in but gives no link: a phone port whose interface is not used.
bool phoneWaiting(const std::vector<platform::IfaceDiag>& diags);

// The link manager's published state, as the statistics read it.
struct PublishedLinks {
  std::vector<LinkInfo> linkList;                // every link of the last scan, in scan order
  std::map<std::string, std::string> runErrors;  // link name -> its run's last error (runs only)
};

// The settings one tick reads together.
struct StatsSettings {
  bool boost = false;
  bool hasServer = false;  // a relay server is configured
};

// What one tick reads from the rest of the core, each under the lock that guards it there.
// Called by the loop task only, one call at a time.
class StatsSources {
 public:
  virtual ~StatsSources() = default;
  // The link manager's links and runs: the list copied under linkMu, each run's error
  // afterwards under the run's own lock.
  virtual PublishedLinks published() = 0;
  virtual StatsSettings settings() = 0;                // read under cfgMu
  virtual std::vector<mux::TunnelStat> tunnels() = 0;  // the session's tunnels (Stats)
  virtual std::int64_t streams() = 0;                  // the session's open streams
  // Spread mode's open connections per link name.
  virtual std::map<std::string, std::int64_t> spreadActive() = 0;
  // A link's role spelling and its bytes this month (every link "normal" with 0 bytes unless
  // the core has roles).
  virtual std::pair<std::string, std::int64_t> role(const std::string& link) {
    (void)link;
    return {"normal", 0};
  }
};

class StatsLoop {
 public:
  static constexpr auto kPeriod = std::chrono::seconds(1);

  struct Deps {
    const Links* links = nullptr;     // switched off, main-link mode, primary, scans, test mode
    StatsSources* sources = nullptr;  // the link manager, settings, session and spread table
    Rates* rates = nullptr;           // receives the interface rates
    platform::DefaultRoute* defaultRoute = nullptr;  // the route interface, cached 3 s
    platform::IfCounterSource* counters = nullptr;   // the interfaces' byte counters
    DirectPing::Probe probe;                         // the direct ping's connect over one link
    Clock* clock = nullptr;                          // ticks, rates and the ping spacing
    EventWriter* events = nullptr;
  };

  // Everything in deps must outlive this object.
  explicit StatsLoop(Deps deps);
  // Stops the loop and waits for it and for the direct probes it started.
  ~StatsLoop();
  StatsLoop(const StatsLoop&) = delete;
  StatsLoop& operator=(const StatsLoop&) = delete;

  // Starts the loop task: a tick every kPeriod of the clock, from now on. Call at most once.
  void start();

  // One tick at `now`: builds the event from the current state and what the previous tick
  // saw, and hands each link's interface rates to the rates. Called by the loop task only
  // (tests call it directly instead of starting the task).
  StatsEvent tick(SteadyTime now);

 private:
  void run();
  // The link's interface rates since the previous tick into s.down and s.up (left as they
  // are without both readings or when a counter went backwards); remembers the counters.
  void interfaceRates(LinkStat& s, const platform::IfCounterMap& counters, double elapsed);
  // The link's ping in ms: its tunnels' round trip, else the direct probe's last result.
  double linkPing(const LinkInfo& link, std::span<const mux::TunnelStat> own, bool testMode);
  // The payload rates (down, up) of the link's tunnels since the previous tick, none on its
  // first tick or when a sum went backwards; remembers the sums.
  std::optional<std::pair<double, double>> tunnelRates(const std::string& name,
                                                       std::span<const mux::TunnelStat> own,
                                                       double elapsed);

  const Deps d_;
  DirectPing ping_;
  Event stop_;
  std::thread task_;

  // What the previous tick saw; owned by the loop task. Never cleared: a link that comes
  // back lower (a new tunnel, a re-created interface) shows 0 for one tick.
  std::optional<SteadyTime> prevTick_;
  std::map<std::string, platform::IfBytes> prevIf_;                         // interface counters
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> prevTun_;  // tunnel sums rx, tx
};

}  // namespace lumacord::core
