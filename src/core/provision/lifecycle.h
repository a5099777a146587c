// The relay server's life on Hetzner Cloud: creating it (or a replacement with the current
// relay build), waiting until it runs and its relay answers, recording it as the core's
// server, deleting it, and removing a replacement that a previous run left half-finished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/provision/cloud_init.h"
#include "core/provision/hetzner_client.h"
#include "core/state/config.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumacord::platform {
class TokenStore;
}  // namespace lumacord::platform

namespace lumacord::core {
class EventWriter;
class Settings;
class WakeSignal;
}  // namespace lumacord::core

namespace lumacord::core::provision {

// The relay generation that the cloud-init document installs.
inline constexpr std::string_view kRelayBuild = "2";

// Checks that the relay of server accepts a pinned TLS connection and a hello with its key,
// within timeout for connecting and handshaking.
using ProbeFn = std::function<Status(const ServerCfg& server, std::chrono::milliseconds timeout)>;

// What the lifecycle works with. Every pointer must outlive the Provisioner.
struct ProvisionDeps {
  Settings* settings = nullptr;              // Server and Pending live here
  EventWriter* events = nullptr;             // "setup" and "deleted" events
  WakeSignal* linkWake = nullptr;            // the link manager's wake-up
  platform::TokenStore* keychain = nullptr;  // the API token between runs
  const HetznerClient* api = nullptr;
  Clock* clock = nullptr;  // every wait and the set-up deadline
  ProbeFn probe;
  std::function<void()> forgetServer;  // switches the boost off and drops Server
  std::function<void()> emitState;     // emits the "state" event
  RelaySource relay;                   // where the cloud-init document gets the relay
};

// Runs the commands "create", "update-server" and "delete-server" and the start-up clean-up.
// Each call runs to its end in the calling task (a creation may take more than eight
// minutes); calls may overlap. cfgMu is taken only to read or swap Server and Pending and to
// save, never across an API call, a probe or a wait.
class Provisioner {
 public:
  explicit Provisioner(ProvisionDeps deps) : d_(std::move(deps)) {}

  // A creation when old is null, else a replacement of old. pick ("cx22@nbg1") names the
  // offer to try first. Reports through "setup" events, the last of which carries "error"
  // or "done".
  void hetznerCreate(std::string_view token, std::string_view pick,
                     std::shared_ptr<const ServerCfg> old);
  // Replaces the current rented server with the token from the keychain.
  void hetznerUpdate();
  // Deletes the current server at Hetzner (when rented there) and forgets it; one "deleted"
  // event, none when no server is configured.
  void hetznerDelete();
  // Deletes a replacement left as Pending by an earlier run. Sends no events.
  void cleanupPending();

  // The set-up deadline and its waits.
  static constexpr auto kSetupDeadline = std::chrono::seconds(480);
  static constexpr auto kStatusPollWait = std::chrono::seconds(3);
  static constexpr auto kProbeWait = std::chrono::seconds(5);
  static constexpr auto kProbeTimeout = std::chrono::seconds(6);
  static constexpr int kMaxCreateAttempts = 4;

 private:
  struct Run;

  void step(std::string_view text, int pct);
  void setupError(std::string_view text);
  // Rents the server: the first offer Hetzner accepts. Returns false after reporting.
  bool rentServer(Run& run);
  // Step 11: waits for "running", taking the address Hetzner reports into the record.
  void waitRunning(Run& run);
  // Step 13: probes until the relay answers. Returns whether it did.
  bool waitRelay(Run& run);
  void finish(Run& run);
  void giveUp(Run& run);
  // Replaces the record in the settings field of this run when it still holds run's record.
  void republish(Run& run, std::shared_ptr<const ServerCfg> next);
  // DELETE /servers/<id>.
  HzStatus deleteServer(std::string_view token, std::int64_t id);

  ProvisionDeps d_;  // constant after construction
};

// A time as RFC 3339 to the second in the local time zone ("Z" when the offset is zero).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace lumacord::core::provision
