/*
 * Keeps the dial loops in step with the links that should carry tunnels. The manager task repeats
 * round(): it first reads links and settings without linkMu_, then, holding it, stops runs that no
 * longer match and starts missing ones through startLoops(). The loops work on their own tasks and
 * are counted in loops_, which is how stop() knows when the last has ended. start() has to set the
 * session first, because the loops receive it from there.
 */
#include "core/uplink/link_manager.h"

#include <system_error>
#include <utility>

#include "core/uplink/tunnel_dial.h"
#include "util/ip.h"
#include "util/task.h"

namespace lumacord::core {

std::string runIdentity(const ServerCfg* server) {
  if (server == nullptr) return {};
  return server->host + "|" + std::to_string(server->port) + "|" + server->key + "|" + server->pin;
}

LinkManager::LinkManager(Deps deps) : d_(std::move(deps)) {}

LinkManager::~LinkManager() { stop(); }

void LinkManager::start(std::shared_ptr<mux::Session> sess) {
  sess_ = std::move(sess);
  task_ = std::thread([this] { loop(); });
}

void LinkManager::stop() {
  {
    // Setting the flag and stopping the runs under one lock leaves no gap: a round has either
    // already entered its runs in linkRuns_, where they are stopped here, or it sees stopping_ and
    // starts none.
    std::lock_guard lock(linkMu_);
    stopping_ = true;
    for (auto& [name, run] : linkRuns_) run->stop();
  }
  // A sleeping manager wakes, sees stopping_ and ends.
  d_.wake->send();
  if (task_.joinable()) task_.join();
  // With the manager task joined no new loop can start, so active can only fall from here on.
  std::unique_lock lock(loops_->mu);
  loops_->ended.wait(lock, [&] { return loops_->active == 0; });
}

LinkManager::Published LinkManager::published() const {
  std::lock_guard lock(linkMu_);
  // The shared pointers keep a run readable for the caller even after a later round has erased it.
  return {linkList_, {linkRuns_.begin(), linkRuns_.end()}};
}

void LinkManager::loop() {
  for (;;) {
    round();
    auto wake = d_.wake->armed();
    d_.clock->sleepUntil(d_.clock->now() + kManagerRound, wake.get());
    d_.wake->take();
    std::lock_guard lock(linkMu_);
    if (stopping_) return;
  }
}

void LinkManager::round() {
  // These calls come before linkMu_ is taken, since settings() takes the settings lock and the two
  // must not be held together.
  std::vector<LinkInfo> links = d_.listLinks();
  UplinkSettings cfg = d_.settings();
  std::optional<std::string> primary;
  if (d_.mainMode()) {
    // In main-link mode the primary gets no tunnels. Without a known primary the optional stays
    // empty, compares unequal to every name and excludes no link.
    if (auto p = d_.primaryLink()) primary = p->name;
  }
  std::map<std::string, LinkInfo> wanted;
  if (cfg.server) {
    for (const auto& l : links) {
      if (l.name != primary && !d_.isOff(l.name)) wanted.insert_or_assign(l.name, l);
    }
  }
  const std::string identity = runIdentity(cfg.server.get());
  // A run keeps the link as it was at its start: for a server at an IPv6 address, a link
  // that gains or loses its IPv6 address (often some seconds after its IPv4 one) needs a
  // new run. Another IPv6 address of the same link changes nothing.
  auto serverIp = cfg.server ? IpAddr::parse(cfg.server->host) : std::nullopt;
  const bool v6Server = serverIp && serverIp->isV6();

  std::lock_guard lock(linkMu_);
  if (stopping_) return;
  linkList_ = std::move(links);
  for (auto it = linkRuns_.begin(); it != linkRuns_.end();) {
    const LinkRun& run = *it->second;
    auto w = wanted.find(it->first);
    bool keep = w != wanted.end() && w->second.ip == run.info().ip &&
                w->second.label == run.info().label && run.identity() == identity &&
                (!v6Server || w->second.ip6.empty() == run.info().ip6.empty()) &&
                run.standby() == standsBy(it->first);
    if (keep) {
      ++it;
    } else {
      // stop() does not wait for the run's loops here; each holds its own reference to the run, so
      // erasing it is fine and a replacement may start in this same round.
      it->second->stop();
      it = linkRuns_.erase(it);
    }
  }
  for (const auto& [name, link] : wanted) {
    if (linkRuns_.contains(name)) continue;
    auto run = std::make_shared<LinkRun>(link, identity, standsBy(name));
    if (startLoops(run, cfg.server, cfg.perLink)) {
      linkRuns_.emplace(name, std::move(run));
    } else {
      // Without all its loops the run would stay short of tunnels for good; the next round
      // tries afresh.
      run->stop();
    }
  }
}

bool LinkManager::startLoops(const std::shared_ptr<LinkRun>& run,
                             std::shared_ptr<const ServerCfg> server, std::int64_t perLink) {
  DialLoopDeps deps{d_.dial, sess_, d_.clock};
  for (int i = 0; i < perLink; ++i) {
    {
      // Counted before the task exists, so a loop that ends at once cannot bring the count below
      // zero.
      std::lock_guard lock(loops_->mu);
      ++loops_->active;
    }
    try {
      startTask("dial loop", [run, server, i, deps, loops = loops_] {
        dialLoop(*run, *server, i, deps);
        std::lock_guard lock(loops->mu);
        if (--loops->active == 0) loops->ended.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard lock(loops_->mu);
      // Takes back only the count of the task that failed to start. If the third of four fails,
      // active went up by three and drops by one; the two running loops end once the caller stops
      // the run.
      if (--loops_->active == 0) loops_->ended.notify_all();
      return false;
    }
  }
  return true;
}

// The functions keep references to all five arguments, which must therefore outlive the manager.
// standsBy stays null, so no run made with these stands by.
LinkManager::Deps linkManagerDeps(const Links& links, const Settings& settings,
                                  const StartValues& start, WakeSignal& wake, Clock& clock) {
  LinkManager::Deps d;
  d.listLinks = [&links] { return links.listLinks(); };
  d.mainMode = [&links] { return links.mainMode(); };
  d.primaryLink = [&links] { return links.primaryLink(); };
  d.isOff = [&links](const std::string& name) { return links.isOff(name); };
  d.settings = [&settings] {
    return settings.read([](const Config& c) { return UplinkSettings{c.server, c.perLink}; });
  };
  d.dial = [&start, &links](const LinkInfo& link, const ServerCfg& server) {
    return dialTunnel(link, server, start, links.tallyFor(link.name));
  };
  d.clock = &clock;
  d.wake = &wake;
  return d;
}

}  // namespace lumacord::core
