// The devices that share the user's relay, each with a key of its own: inviting one (a join
// code with a new key), listing them with their use, and revoking one. The core asks its relay
// over the bonding protocol (mux/client_admin.h): through its own session when that has
// tunnels, else through a short session of its own over one link. Only a core whose key is
// one of the relay's owner keys may do any of it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control/dispatcher.h"
#include "core/state/config.h"
#include "core/state/event_writer.h"
#include "core/state/settings.h"
#include "mux/session.h"
#include "net/conn.h"
#include "util/error.h"

namespace lumacord::core {

// The whole request: connecting, hello, stream, answer.
inline constexpr auto kDeviceRequestTimeout = std::chrono::seconds(15);

// The failures the events report ("error").
inline constexpr std::string_view kDevicesNoServer = "Noch kein Server eingerichtet.";
inline constexpr std::string_view kDevicesUnreachable = "Der Server ist nicht erreichbar";
inline constexpr std::string_view kDevicesBadName =
    "Der Name muss 1 bis 32 Zeichen lang sein, ohne Steuerzeichen und ohne Leerzeichen am "
    "Anfang oder Ende.";
inline constexpr std::string_view kDevicesNameTaken = "Ein Gerät mit diesem Namen gibt es schon.";
inline constexpr std::string_view kDevicesUnknown = "Ein Gerät mit diesem Namen gibt es nicht.";
inline constexpr std::string_view kDevicesNotOwner =
    "Nur mit dem Code des Besitzers lassen sich Geräte einladen, auflisten oder entfernen.";
inline constexpr std::string_view kDevicesOldRelay =
    "Dieser Server kann noch keine Geräte einladen. Er braucht ein Update.";
inline constexpr std::string_view kDevicesFull = "Der Server nimmt keine weiteren Geräte auf.";
inline constexpr std::string_view kDevicesStore =
    "Der Server kann seine Geräteliste nicht speichern.";
inline constexpr std::string_view kDevicesKeyRefused =
    "Der Server nimmt den Schlüssel dieses Geräts nicht mehr an.";
inline constexpr std::string_view kDevicesBadAnswer = "Unerwartete Antwort vom Server.";

// The German text for an answer's error code (mux/client_admin.h); kDevicesBadAnswer for a
// code this core does not know.
std::string devicesErrorText(std::string_view code);

// One management request on a session that has a tunnel to the relay: opens a stream to
// `target`, writes requestLine and a line feed, half-closes, and reads the answer until the
// stream ends, all within `timeout`. Returns the answer's bytes. Errors (German):
// kDevicesOldRelay when the stream ends without a byte (the relay reset it: it does not know
// the target), kDevicesUnreachable with the reason when the time runs out or the session is
// closed, kDevicesBadAnswer for an answer beyond mux::kMaxAdminAnswerBytes.
[[nodiscard]] Result<std::string> askRelay(mux::Session& session, std::string_view target,
                                           std::string_view requestLine,
                                           std::chrono::milliseconds timeout);

class DeviceControl {
 public:
  struct Deps {
    Settings* settings;
    EventWriter* events;
    // The core's bonded session (client side); null before it exists.
    std::function<std::shared_ptr<mux::Session>()> session;
    // A TLS connection with the server's pin to `server` over one of the core's links, for a
    // session of the request's own when the core's session has no tunnel.
    std::function<Result<std::unique_ptr<net::Conn>>(const ServerCfg& server)> dial;
    std::chrono::milliseconds timeout = kDeviceRequestTimeout;
  };
  explicit DeviceControl(Deps d) : d_(std::move(d)) {}

  // The "invite" command: {"ev":"invite","ok":true,"name":..,"code":..}, the join code of
  // the configured server with the new device's key.
  void invite(std::string_view name);
  // The "clients" command: {"ev":"clients","ok":true,"clients":[{"name","created","last",
  // "sessions"}]}.
  void clients();
  // The "revoke" command: {"ev":"revoke","ok":true}.
  void revoke(std::string_view name);
  // Each emits {"ev":..,"ok":false,"error":<German text>} when it fails.

  // Adds the handlers of "invite", "clients" and "revoke"; the dispatcher must not outlive
  // this.
  void addCommands(control::Dispatcher& d);

 private:
  // The relay's answer (one JSON object with "ok": true) to the request, as text; or the
  // German failure.
  Result<std::string> ask(const ServerCfg& server, std::string_view target,
                          std::string_view requestLine);
  void failed(std::string_view ev, std::string_view text);

  const Deps d_;
};

}  // namespace lumacord::core
