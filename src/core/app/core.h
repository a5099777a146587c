// The core process: owns the process-wide state, runs start-up, the command loop and the
// shutdown, and hands each subsystem what it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

#include "control/command.h"
#include "control/dispatcher.h"
#include "core/app/boost.h"
#include "core/app/devices.h"
#include "core/app/flags.h"
#include "core/app/shutdown_signals.h"
#include "core/app/stats_sources.h"
#include "core/links/counters.h"
#include "core/links/link_roles.h"
#include "core/links/links.h"
#include "core/provision/endpoints.h"
#include "core/provision/hetzner_client.h"
#include "core/provision/lifecycle.h"
#include "core/proxy/core_routes.h"
#include "core/proxy/local_proxy.h"
#include "core/proxy/route.h"
#include "core/proxy/spread.h"
#include "core/speed/core_speed.h"
#include "core/state/event_writer.h"
#include "core/state/result_store.h"
#include "core/state/settings.h"
#include "core/state/start_values.h"
#include "core/state/wake_signal.h"
#include "core/status/stats_loop.h"
#include "core/uplink/link_manager.h"
#include "core/uplink/link_probe.h"
#include "mux/session.h"
#include "platform/counters.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "platform/link_scan.h"
#include "platform/macos/hardware_ports.h"
#include "platform/privileged.h"
#include "platform/proxy_switch.h"
#include "platform/repair.h"
#include "platform/route.h"
#include "platform/token_store.h"
#include "platform/tool_runner.h"
#include "util/clock.h"

namespace lumacord::core {

struct CoreSetup {
  StartValues start;
  std::int64_t portOption = kDefaultProxyPort;  // the "port" option
  EventWriter::Sink out;                        // where events go (standard output)
  // Whether SIGTERM, SIGINT and SIGHUP shut the core down (the program; not in-process
  // tests, since the notification is once per process).
  bool handleSignals = false;
  // Runs the system tools (networksetup, osascript, security, ...); null: the real ones.
  std::unique_ptr<platform::ToolRunner> tools;
  // Whose tools the platform duties use (links, counters, route, proxy, secrets, repairs).
  platform::HostOs host = platform::nativeHost();
};

// One object per process (tests may build several, each with its own directory and sink).
// Tasks started by the core refer to it, so in the program it lives until the process ends.
class Core {
 public:
  explicit Core(CoreSetup setup);
  // The program's core is never destroyed. An in-process one stops its proxy (waiting for
  // the proxy's connection tasks) and closes its session.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Start-up from loading the settings to the first state event, in order: settings (count
  // the start, default the tunnels per link, save), saved system proxy, session, local
  // proxy, stored test result, background tasks, signal handling, boost restore, first
  // "state". Signals are handled from before the boost restore on: the boost restore
  // changes the system, and the first "state" tells the front end the core is up; a signal
  // after either must run the shutdown, not end the process unannounced.
  void startUp();

  // Every command's handler (the core's "state" and "quit", every other from its subsystem),
  // for the command loop (command_loop.h). Constant after construction.
  const control::Dispatcher& commands() const { return commands_; }

  // Builds the state event from one consistent view of the settings (taken under cfgMu,
  // released before emitting) plus the stored test result, and emits it.
  void emitState();

  // Restores what this process changed in the system, emits "bye" as the last event and
  // ends the process with status 0. The first caller runs it; any later or concurrent
  // caller blocks until the process has ended. Never returns.
  [[noreturn]] void shutdown();

  // What subsystems receive.
  const StartValues& start() const { return start_; }
  Settings& settings() { return settings_; }
  EventWriter& events() { return out_; }
  WakeSignal& linkWake() { return linkWake_; }
  ResultStore& results() { return results_; }
  Links& links() { return links_; }
  Rates& rates() { return rates_; }
  platform::DefaultRoute& defaultRoute() { return defRoute_; }
  // The link list and runs the link manager publishes (under linkMu), for the statistics.
  const LinkManager& linkManager() const { return linkManager_; }
  platform::ToolRunner& tools() { return *tools_; }
  std::int64_t proxyPort() const { return proxyPort_; }
  // The one bonded session (client side); set during start-up.
  const std::shared_ptr<mux::Session>& session() const { return sess_; }

 private:
  // Start-up steps, in the order startUp runs them.
  void loadSettings();
  void restoreSavedProxy();
  void createSession();
  void startProxy();
  void startBackgroundTasks();
  void restoreBoost();

  // Shutdown: hands the system proxy back if this process switched it.
  void restoreSystemProxy();

  // What the constructor hands the subsystems: the links' settings (read under cfgMu), the
  // devices' tunnel to the server, the statistics' sources.
  LinkSettings linkSettings() const;
  Result<std::unique_ptr<net::Conn>> dialServer(const ServerCfg& server);
  StatsLoop::Deps statsDeps();
  // The link manager's view, with the links' roles (a standby link's tunnels say so).
  LinkManager::Deps uplinkDeps();

  // Fills commands_: "state" and "quit" are the core's own, every other command's handler
  // comes from its subsystem.
  void addCommands();

  // Constant after construction.
  const StartValues start_;
  const platform::HostOs host_;
  const std::int64_t portOption_;
  const bool handleSignals_;
  const provision::ProvisionEndpoints endpoints_;  // outside endpoints from the environment
  const ProbeOptions probe_;                       // the direct ping's target, likewise

  // Set once during start-up, before the first task that reads them starts.
  std::int64_t proxyPort_ = 0;
  std::shared_ptr<mux::Session> sess_;

  // Each guards itself (cfgMu, outMu, the wake-up's and the result store's own locks).
  Settings settings_;
  EventWriter out_;
  WakeSignal linkWake_;  // the link manager's wake-up: at most one pending
  ResultStore results_;

  // The links and their caches (each guards itself).
  Clock& clock_;
  std::unique_ptr<platform::ToolRunner> tools_;
  std::unique_ptr<platform::InterfaceSource> interfaces_;
  platform::HardwarePorts hwPorts_;  // macOS's hardware ports (read only by the macOS duties)
  std::unique_ptr<platform::LinkScanner> scanner_;
  std::unique_ptr<platform::IfCounterSource> ifCounters_;
  std::unique_ptr<platform::RouteReader> routeReader_;
  Links links_;
  Rates rates_;

  // The system integration and provisioning (each guards itself).
  std::unique_ptr<platform::PrivilegedActions> privileged_;
  std::unique_ptr<platform::ProxySwitch> sysProxy_;
  BoostControl boost_;
  DeviceControl devices_;  // the devices sharing the server: invite, list, revoke
  std::unique_ptr<platform::PhoneRepair> phone_;
  std::unique_ptr<platform::OrderRepair> order_;
  std::unique_ptr<platform::TokenStore> keychain_;
  provision::HetznerClient hetzner_;
  provision::Provisioner provisioner_;
  // One-off start-up tasks (clean-up of a half-built server, boost restore). Joined by the
  // destructor, which only in-process tests reach.
  std::thread cleanupTask_, boostRestoreTask_;

  platform::DefaultRoute defRoute_;

  // Keeps the session supplied with tunnels: started with the background tasks, stopped
  // before an in-process core closes its session.
  LinkManager linkManager_;

  // Link roles and the month's bytes of each link: started with the background tasks, saved
  // at shutdown. Declared after the link manager (its ticks read the published links) and
  // before everything that asks it which links are held back.
  LinkRoles roles_;

  // The speed tests and the automatic tester, which uses everything above; its destructor
  // stops the tester.
  CoreSpeed speed_;

  // Spread mode's link table: route choice dials through it, the statistics read it.
  Spread spread_;
  // What the statistics read of the members above.
  CoreStatsSources statsSources_;
  // The per-second statistics, started with the background tasks; its destructor stops it
  // and waits for its direct probes.
  StatsLoop stats_;
  // Shuts the program's core down on SIGTERM, SIGINT and SIGHUP; started during start-up
  // when the setup asks for it.
  ShutdownSignals signals_;

  // Route choice and the local proxy, set once during start-up. Declared last: the proxy's
  // connection tasks use everything above, so it is destroyed first.
  std::unique_ptr<CoreRoutes> routes_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<LocalProxy> proxy_;

  // Every command's handler, filled by the constructor and constant afterwards (command
  // tasks read it concurrently). Its handlers use the members above.
  control::Dispatcher commands_;

  std::atomic<bool> shuttingDown_{false};  // the shutdown guard: set by the first caller
};

}  // namespace lumacord::core
