// The user actions that change what the core does as a whole: the boost switch, exporting
// and importing the server as a join code, and forgetting the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/dispatcher.h"
#include "core/state/config.h"
#include "core/state/event_writer.h"
#include "core/state/settings.h"
#include "core/state/wake_signal.h"
#include "platform/host.h"
#include "platform/proxy_switch.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumacord::core {

inline constexpr auto kImportProbeTimeout = std::chrono::seconds(12);

// "http://127.0.0.1:<port>/proxy.pac?v=<unix seconds>": a new URL at every switch-on, so
// that macOS fetches the file afresh.
std::string pacUrl(std::int64_t port, std::int64_t unixSeconds);

// Why the last switch of the system proxy failed, until a switch succeeds: the German
// message, and for a failed switch-on the PAC address to set by hand.
struct BoostProblem {
  std::string error;
  std::string pac;  // empty after a failed switch-off
  bool operator==(const BoostProblem&) const = default;
};

// The toast after the boost went off: a Mac is called a Mac, any other computer a computer.
std::string boostOffToast(platform::HostOs host);

class BoostControl {
 public:
  struct Deps {
    Settings* settings;
    EventWriter* events;
    platform::ProxySwitch* proxy;
    WakeSignal* linkWake;
    Clock* clock;  // wall time for the PAC URL
    std::function<std::int64_t()> proxyPort;
    std::function<void()> emitState;
    // Checks that a server answers (TLS with its pin, hello with its key) within a time.
    std::function<Status(const ServerCfg&, std::chrono::milliseconds)> probeServer;
    // The system whose proxy is switched: the switch-off toast names the computer by it.
    platform::HostOs host = platform::HostOs::kMacos;
  };
  explicit BoostControl(Deps d) : d_(std::move(d)) {}

  // Saves the choice, switches the system proxy, corrects the saved choice to what the
  // system shows when that fails, tells the user (with toasts) and sends the state.
  void setBoost(bool on, bool toasts);
  // The "export" command: the join code of the configured server, or a toast.
  void exportCode();
  // The "import" command: checks the code, probes the server, stores it.
  void importCode(std::string_view code);
  // Switches the boost off (without toasts) and drops the server. Leaves `Pending`.
  void forgetServer();

  // Adds the handlers of "boost" (setBoost with toasts), "export", "import" and
  // "forget-server"; the dispatcher must not outlive this.
  void addCommands(control::Dispatcher& d);

  // The failure of the last switch (a start-up's restore included), none once one succeeded.
  // The state event carries it, so a page loaded later still shows it. Takes problemMu_.
  std::optional<BoostProblem> problem() const;

 private:
  Deps d_;
  mutable std::mutex problemMu_;  // guards problem_; taken alone, never with another lock
  std::optional<BoostProblem> problem_;
};

}  // namespace lumacord::core
