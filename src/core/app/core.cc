#include "core/app/core.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "control/events.h"
#include "core/links/link_commands.h"
#include "core/provision/provision_commands.h"
#include "core/proxy/rule_commands.h"
#include "core/state/state_event.h"
#include "core/system/repair_commands.h"
#include "core/uplink/server_identity.h"
#include "core/uplink/tunnel_dial.h"
#include "platform/factory.h"
#include "util/file.h"
#include "util/random.h"

namespace lumacord::core {
namespace {

// The switched-on links of the manager's last round with their usability, for the roles.
std::vector<LinkUse> roleLinks(const LinkManager& manager, const Links& links,
                               const mux::Session* sess) {
  auto p = manager.published();
  std::set<std::string> withRun;
  for (const auto& [name, run] : p.linkRuns) withRun.insert(name);
  std::vector<std::string> on;
  for (const auto& l : p.linkList) {
    if (!links.isOff(l.name)) on.push_back(l.name);
  }
  return linkUses(on, withRun, sess != nullptr ? sess->Stats() : std::vector<mux::TunnelStat>{});
}

}  // namespace

Core::Core(CoreSetup setup)
    : start_(std::move(setup.start)),
      host_(setup.host),
      portOption_(setup.portOption),
      handleSignals_(setup.handleSignals),
      endpoints_(provision::endpointsFromEnv()),
      probe_(probeOptionsFromEnv()),
      settings_(start_.dataDir),
      out_(std::move(setup.out)),
      results_(start_.dataDir),
      clock_(systemClock()),
      tools_(setup.tools ? std::move(setup.tools) : platform::systemToolRunner()),
      interfaces_(platform::systemInterfaces()),
      hwPorts_(*tools_, clock_),
      scanner_(platform::makeLinkScanner(host_, *interfaces_, hwPorts_)),
      ifCounters_(platform::makeCounters(host_, *tools_)),
      routeReader_(platform::makeRouteReader(host_, *tools_)),
      links_({scanner_.get(), &start_, [this] { return linkSettings(); }, &results_,
              [this] { return roles_.heldBack(); },
              [this](const std::string& name) { return roles_.tallyFor(name); }}),
      rates_(clock_, results_),
      privileged_(platform::makePrivileged(host_, *tools_)),
      sysProxy_(platform::makeProxySwitch(host_, *tools_, *privileged_, start_.dataDir)),
      boost_({&settings_, &out_, sysProxy_.get(), &linkWake_, &clock_,
              [this] { return proxyPort_; }, [this] { emitState(); }, probeServer, host_}),
      devices_({&settings_, &out_, [this] { return sess_; },
                [this](const ServerCfg& server) { return dialServer(server); }}),
      phone_(platform::makePhoneRepair(
          host_, {tools_.get(), &hwPorts_, privileged_.get(), [this] { return links_.listLinks(); },
                  [this] { linkWake_.send(); }, &clock_})),
      order_(platform::makeOrderRepair(
          host_,
          {tools_.get(), privileged_.get(), [this] { return links_.primaryLink(); }, &defRoute_})),
      keychain_(platform::makeTokenStore(host_, *tools_)),
      hetzner_({endpoints_.hetznerApi, endpoints_.caFile}),
      provisioner_({&settings_, &out_, &linkWake_, keychain_.get(), &hetzner_, &clock_, probeServer,
                    [this] { boost_.forgetServer(); }, [this] { emitState(); }, endpoints_.relay}),
      defRoute_(*routeReader_, clock_, start_.testMode()),
      linkManager_(uplinkDeps()),
      roles_({&settings_, &out_, &clock_, joinPath(start_.dataDir, "usage.json"),
              [this] { return roleLinks(linkManager_, links_, sess_.get()); },
              [this](const std::string& link, bool standby) {
                if (sess_) sess_->setLinkStandby(link, standby);
                linkWake_.send();  // the link's tunnels are dialled again, marked or not
              },
              [this] { emitState(); }}),
      speed_({&start_, &settings_, &out_, &results_, &links_, &clock_, [this] { return sess_; },
              [this] { return linkManager_.published().linkList; },
              [this](const std::string& link) { return roles_.autoSkips(link); }}),
      spread_({[this] { return links_.carryingLinks(); }, &results_, &rates_,
               [this](const LinkInfo& link, std::string_view target) {
                 return dialLinkTarget(link, target, start_, links_.tallyFor(link.name));
               },
               &clock_}),
      statsSources_(linkManager_, settings_, sess_, spread_, roles_),
      stats_(statsDeps()),
      signals_([this] { shutdown(); }) {
  addCommands();
}

LinkSettings Core::linkSettings() const {
  return settings_.read([](const Config& c) { return LinkSettings{c.off, c.mode, c.primary}; });
}

Result<std::unique_ptr<net::Conn>> Core::dialServer(const ServerCfg& server) {
  // Over the primary link, else the first active one.
  auto link = links_.primaryLink();
  if (!link) {
    auto active = links_.activeLinks();
    if (active.empty()) return fail("keine Leitung");
    link = active.front();
  }
  return dialTunnel(*link, server, start_, links_.tallyFor(link->name));
}

LinkManager::Deps Core::uplinkDeps() {
  auto d = linkManagerDeps(links_, settings_, start_, linkWake_, clock_);
  // Called from the manager's rounds, once roles_ is constructed.
  d.standsBy = [this](const std::string& link) { return roles_.standsBy(link); };
  return d;
}

StatsLoop::Deps Core::statsDeps() {
  return {.links = &links_,
          .sources = &statsSources_,
          .rates = &rates_,
          .defaultRoute = &defRoute_,
          .counters = ifCounters_.get(),
          .probe = [this](const LinkInfo& link) { return probeLink(link, start_, probe_); },
          .clock = &clock_,
          .events = &out_};
}

void Core::addCommands() {
  commands_.on(control::CommandId::kState, [this](const control::Command&) { emitState(); });
  commands_.on(control::CommandId::kQuit, [this](const control::Command&) { shutdown(); });
  addLinkCommands(commands_,
                  {&settings_, &linkWake_, &links_, &start_, &out_, [this] { emitState(); }});
  boost_.addCommands(commands_);
  devices_.addCommands(commands_);
  provision::addProvisionCommands(commands_, provisioner_, hetzner_, out_);
  speed_.addCommands(commands_);
  roles_.addCommands(commands_);
  addRuleCommands(commands_, {&settings_, &out_, [this] { emitState(); }});
  addRepairCommands(commands_, *phone_, *order_, out_);
}

Core::~Core() {
  if (cleanupTask_.joinable()) cleanupTask_.join();
  if (boostRestoreTask_.joinable()) boostRestoreTask_.join();
  linkManager_.stop();  // no dial loop may add tunnels to the session closed below
  proxy_.reset();
  if (sess_) sess_->Close();
}

void Core::startUp() {
  loadSettings();
  restoreSavedProxy();
  createSession();
  startProxy();
  results_.loadLast();
  startBackgroundTasks();
  if (handleSignals_) signals_.start();
  restoreBoost();
  emitState();
}

void Core::loadSettings() {
  settings_.loadCfg();
  // Counted on every start, also one that fails later on.
  settings_.update([](Config& c) {
    ++c.launched;
    if (c.perLink <= 0) c.perLink = 2;
  });
}

void Core::restoreSavedProxy() {
  // An earlier run left the system proxy switched: put the services back before anything
  // else. A failure keeps the saved file for the next switch-off or start.
  if (sysProxy_->hasSavedProxy()) (void)sysProxy_->disableSystemProxy();
}

void Core::createSession() {
  mux::SessionId id;
  Bytes fresh = randomBytes(id.size());
  std::copy(fresh.begin(), fresh.end(), id.begin());
  mux::SessionOptions so;
  // For benchmarks only: what the copies of quick frames bring (README, Benchmarks).
  const char* noCopies = std::getenv("LUMACORD_NO_DUPLICATES");
  so.copyQuick = noCopies == nullptr || std::string_view(noCopies) != "1";
  sess_ = mux::Session::NewSession(/*client=*/true, id, std::move(so));
}

void Core::startProxy() {
  routes_ = std::make_unique<CoreRoutes>(
      CoreRoutes::Deps{&settings_, &start_, &links_, &rates_, sess_, &spread_});
  router_ = std::make_unique<Router>(*routes_);
  ServeOptions opts;
  opts.route = [router = router_.get()](const std::string& target,
                                        std::unique_ptr<net::Conn> conn) {
    router->route(target, std::move(conn));
  };
  opts.rules = [this] { return settings_.read([](const Config& c) { return c.rules; }); };
  auto proxy = LocalProxy::start(portOption_, std::move(opts));
  if (!proxy) {
    // No state event: the front end learns only why the core cannot run.
    out_.emitLast(nlohmann::json{
        {"ev", control::ev::kFatal},
        {"msg", "Der lokale Lumacord-Dienst konnte nicht starten: " + proxy.error().text}});
    ::_exit(1);
  }
  proxy_ = std::move(*proxy);
  proxyPort_ = proxy_->port();
}

void Core::startBackgroundTasks() {
  // Place of the background tasks, started in this order and never awaited: clean-up of a
  // half-built server, link manager, link roles, statistics loop, automatic tester.
  cleanupTask_ = std::thread([this] { provisioner_.cleanupPending(); });
  linkManager_.start(sess_);
  roles_.start();
  stats_.start();
  speed_.startAutoTester();
}

void Core::restoreBoost() {
  if (!settings_.read([](const Config& c) { return c.boost; })) return;
  boostRestoreTask_ = std::thread([this] { boost_.setBoost(true, false); });
}

void Core::restoreSystemProxy() {
  // The saved boost stays on: the next start switches the proxy on again.
  if (sysProxy_->proxyActive()) (void)sysProxy_->disableSystemProxy();
}

void Core::emitState() {
  auto ev = settings_.read([&](const Config& c) { return stateEvent(c, proxyPort_); });
  // The result lock is taken after cfgMu was released.
  if (auto last = results_.getLast()) ev["lasttest"] = toJson(*last);
  if (auto problem = boost_.problem()) {
    ev["boost_error"] = problem->error;
    if (!problem->pac.empty()) ev["pac"] = problem->pac;
  }
  out_.emit(ev);
}

void Core::shutdown() {
  if (shuttingDown_.exchange(true)) {
    // Another task runs the shutdown; it ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  restoreSystemProxy();
  roles_.stop();  // saves the month's bytes
  out_.emitLast(nlohmann::json{{"ev", control::ev::kBye}});
  // Not exit(): detached tasks still run, and static destructors must not pull anything
  // from under them. Events are written unbuffered, so nothing is left to flush.
  ::_exit(0);
}

}  // namespace lumacord::core
