/*
 * Carries out the commands that switch the boost and export, import or forget the server. Each one
 * works on the saved settings and reports through events; changes to the server also signal
 * linkWake. The boost switch additionally drives the system proxy and remembers its last failure
 * in problem_, which has its own mutex because commands may run in parallel tasks. Forgetting a
 * server reuses the boost switch, so both follow the same path for the proxy.
 */
#include "core/app/boost.h"

#include <nlohmann/json.hpp>

#include "control/events.h"
#include "control/mode.h"
#include "util/join_code.h"

namespace lumacord::core {

std::string pacUrl(std::int64_t port, std::int64_t unixSeconds) {
  return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac?v=" + std::to_string(unixSeconds);
}

void BoostControl::setBoost(bool on, bool toasts) {
  // The choice is saved before the system is changed.
  d_.settings->update([&](Config& c) { c.boost = on; });
  Status st;
  // Stays empty on a switch-off, so the problem recorded for a failed one carries no PAC address.
  std::string pac;
  if (on) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(d_.clock->wallNow().time_since_epoch())
            .count();
    pac = pacUrl(d_.proxyPort(), secs);
    st = d_.proxy->enableSystemProxy(pac);
  } else {
    st = d_.proxy->disableSystemProxy();
  }
  const std::string failure =
      st ? "" : "Netzwerk-Einstellungen konnten nicht geändert werden. " + st.error().text;
  {
    // A success clears the earlier problem and a failure replaces it. This happens before
    // emitState below, so the state sent reflects this switch. The block ends the lock before the
    // settings are touched again.
    std::lock_guard lock(problemMu_);
    problem_.reset();
    if (!st) problem_ = BoostProblem{failure, pac};
  }
  if (!st) {
    // What the system really shows: off after a failed switch-on; after a failed switch-off,
    // on exactly when this process still has the proxy switched. proxyActive takes proxyMu
    // under cfgMu: the lock order is cfgMu before proxyMu.
    d_.settings->update([&](Config& c) { c.boost = on ? false : d_.proxy->proxyActive(); });
    if (toasts) {
      d_.events->emit(nlohmann::json{{"ev", control::ev::kToast}, {"msg", failure}});
    }
  } else if (toasts) {
    std::string msg = boostOffToast(d_.host);
    if (on) {
      bool server = d_.settings->read([](const Config& c) { return c.server != nullptr; });
      bool bonded = d_.settings->read(
          [](const Config& c) { return control::modeFromConfig(c.mode) == control::Mode::kBond; });
      // A main line the user chose need not be the best one.
      bool chosen = d_.settings->read([](const Config& c) { return !c.primary.empty(); });
      // The chosen main line counts only in main-link mode and the server only in bonded mode:
      // bonded without a server gives the last text even if a main line is chosen.
      msg = !bonded && chosen
                ? "Lumacord ist an. Verbindungen laufen über die gewählte Hauptleitung."
            : !bonded ? "Lumacord ist an. Verbindungen laufen über die beste Leitung."
            : server  ? "Lumacord ist an. Alle Leitungen arbeiten gebündelt zusammen."
                      : "Lumacord ist an. Verbindungen laufen jetzt über alle Leitungen.";
    }
    d_.events->emit(nlohmann::json{{"ev", control::ev::kToast}, {"msg", msg}});
  }
  d_.emitState();
}

std::string boostOffToast(platform::HostOs host) {
  return host == platform::HostOs::kMacos ? "Lumacord ist aus. Der Mac surft wieder normal."
                                          : "Lumacord ist aus. Der Computer surft wieder normal.";
}

void BoostControl::exportCode() {
  // The shared pointer keeps this ServerCfg alive after the read, even if another task replaces or
  // drops the server meanwhile.
  auto server = d_.settings->read([](const Config& c) { return c.server; });
  if (!server) {
    d_.events->emit(
        nlohmann::json{{"ev", control::ev::kToast}, {"msg", "Noch kein Server eingerichtet."}});
    return;
  }
  d_.events->emit(nlohmann::json{
      {"ev", control::ev::kCode},
      {"code", encodeJoinCode({server->host, server->port, server->key, server->pin})}});
}

// Each path answers with one import event; with ok false the settings are left as they were.
void BoostControl::importCode(std::string_view text) {
  auto code = decodeJoinCode(text);
  if (!code) {
    d_.events->emit(nlohmann::json{{"ev", control::ev::kImport},
                                   {"ok", false},
                                   {"msg", "Dieser Beitrittscode ist nicht gültig."}});
    return;
  }
  auto server = std::make_shared<ServerCfg>();
  server->host = code->host;
  // A code with port 0 means 443; a code with 8443 keeps 8443.
  server->port = code->port == 0 ? 443 : code->port;
  server->key = code->key;
  server->pin = code->pin;
  // Probed before anything is stored, so a server that fails the check cannot displace the
  // configured one.
  if (auto st = d_.probeServer(*server, kImportProbeTimeout); !st) {
    // The probe's text says whether the server answered and why it refused.
    d_.events->emit(
        nlohmann::json{{"ev", control::ev::kImport}, {"ok", false}, {"msg", st.error().text}});
    return;
  }
  // Replaces any earlier server with its Hetzner data; a replacement being built stays.
  d_.settings->update([&](Config& c) { c.server = server; });
  // Sent after the update, so that whoever wakes finds the new server in the settings.
  d_.linkWake->send();
  d_.events->emit(nlohmann::json{{"ev", control::ev::kImport}, {"ok", true}});
  d_.emitState();
}

void BoostControl::forgetServer() {
  // The server is dropped even when the proxy switch fails; without toasts, that failure shows
  // only through problem(). setBoost already sends a state, and the one below follows once the
  // server is gone.
  setBoost(false, false);
  d_.settings->update([](Config& c) { c.server.reset(); });
  d_.linkWake->send();
  d_.emitState();
}

std::optional<BoostProblem> BoostControl::problem() const {
  std::lock_guard lock(problemMu_);
  return problem_;
}

void BoostControl::addCommands(control::Dispatcher& d) {
  using control::Command;
  using control::CommandId;
  // A missing or non-boolean "on" reads as false, so such a command switches the boost off.
  d.on(CommandId::kBoost, [this](const Command& c) { setBoost(c.flag("on"), true); });
  d.on(CommandId::kExport, [this](const Command&) { exportCode(); });
  d.on(CommandId::kImport, [this](const Command& c) { importCode(c.text("code")); });
  d.on(CommandId::kForgetServer, [this](const Command&) { forgetServer(); });
}

}  // namespace lumacord::core
