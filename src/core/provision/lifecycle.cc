/*
 * Rents, replaces and deletes the user's relay server and reports progress as events.
 * hetznerCreate is the one path to a new server: it does the checks that cost nothing first, then
 * rents, waits for the machine and its relay, and ends in finish or giveUp. hetznerUpdate enters
 * the same path with the old record; the new server then sits in Pending until it answers, and the
 * old one stays in use until the swap. Settings hold shared const records, and a run compares
 * pointers to tell whether a field still holds its own.
 */
#include "core/provision/lifecycle.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "core/provision/json_fields.h"
#include "core/provision/offers.h"
#include "core/state/event_writer.h"
#include "core/state/settings.h"
#include "core/state/wake_signal.h"
#include "net/server_cert.h"
#include "platform/token_store.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/strings.h"

namespace lumacord::core::provision {
namespace {

constexpr std::string_view kCouldNotCreate =
    "Hetzner konnte gerade keinen Server anlegen. Bitte in ein paar Minuten nochmal versuchen.";
constexpr std::string_view kInstalling = "Lumacord wird auf dem Server eingerichtet …";
constexpr std::int64_t kRelayPort = 443;
constexpr size_t kSecretBytes = 32;  // the client token
constexpr size_t kNameBytes = 3;     // of those, the server name's suffix
constexpr int kInstallPctStep = 3;
constexpr int kInstallPctRaiseBelow = 95;

// API error codes after which the next offer is worth a try.
bool tryNextOffer(const HzError& e) {
  // Without an API code it may be unknown whether a server was created, for instance when no
  // answer arrived; a further order might then rent a second one.
  if (!e.isApiError()) return false;
  for (std::string_view part : {"unavailable", "unsupported", "invalid_input", "placement"}) {
    // A part may sit anywhere in the code: "resource_unavailable" matches "unavailable".
    if (e.code.find(part) != std::string::npos) return true;
  }
  return false;
}

// A server that is already gone is the wanted end state. hz repeats a DELETE that got no response,
// so the repeat can meet not_found although the first one worked.
bool goneOrDeleted(const HzStatus& s) { return s || s.error().code == "not_found"; }

// "server" → "public_net" → "ipv4" → "ip" of a server answer.
Status readIpv4(const nlohmann::json& server, std::string& ip) {
  // A level that is absent or null is no error: ip keeps its value, and waitRunning fills in the
  // address once the API reports one.
  auto net = objectMember(server, "public_net");
  if (!net) return fail(net.error());
  if (*net == nullptr) return {};
  auto v4 = objectMember(**net, "ipv4");
  if (!v4) return fail(v4.error());
  if (*v4 == nullptr) return {};
  return readField(**v4, "ip", ip);
}

// Decodes "server" of an answer with fn(server object).
template <class F>
HzDecoder serverDecoder(F fn) {
  // An answer without "server" succeeds without calling fn, so callers must recognise untouched
  // variables, as rentServer does with id 0. The lambdas passed in refer to the caller's locals,
  // so the decoder must not outlive the hz call.
  return [fn](const nlohmann::json& body) -> Status {
    auto server = objectMember(body, "server");
    if (!server) return fail(server.error());
    if (*server == nullptr) return {};
    return fn(**server);
  };
}

nlohmann::json createRequest(const std::string& name, const Option& offer,
                             const std::string& userData) {
  return {{"name", name},
          {"server_type", offer.type},
          {"location", offer.location},
          {"image", "ubuntu-24.04"},
          {"user_data", userData},
          {"labels", {{"app", "lumacord"}, {"von", "veldrask"}}},
          {"public_net", {{"enable_ipv4", true}, {"enable_ipv6", true}}},
          {"start_after_create", true}};
}

}  // namespace

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that the divisions give plain hours and minutes: -12600 seconds
  // become '-', 12600 / 3600 = 3 and 210 % 60 = 30, written as "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

// The state of one creation or replacement.
struct Provisioner::Run {
  std::string token;
  std::shared_ptr<const ServerCfg> old;  // the server being replaced; null for a creation
  std::vector<Option> offers;            // in the order to try
  std::string clientToken;               // 64 hex digits, the relay's admission key
  std::string name;                      // "lumacord-" + 6 hex digits
  net::ServerCert cert;
  std::shared_ptr<const ServerCfg> record;  // the new server as last published
  SteadyTime deadline;

  bool replacement() const { return old != nullptr; }
};

void Provisioner::step(std::string_view text, int pct) {
  d_.events->emit(nlohmann::json{{"ev", control::ev::kSetup}, {"step", text}, {"pct", pct}});
}

void Provisioner::setupError(std::string_view text) {
  d_.events->emit(nlohmann::json{{"ev", control::ev::kSetup}, {"error", text}});
}

HzStatus Provisioner::deleteServer(std::string_view token, std::int64_t id) {
  return d_.api->hz(token, "DELETE", "/servers/" + std::to_string(id));
}

void Provisioner::hetznerCreate(std::string_view token, std::string_view pick,
                                std::shared_ptr<const ServerCfg> old) {
  Run run;
  run.token = std::string(trimAsciiSpace(token));
  run.old = std::move(old);
  if (run.token.empty()) return setupError(kTokenMissing);
  // Without a verifiable relay build the server could never start its relay: rent nothing.
  if (auto s = relaySourceUsable(d_.relay); !s) return setupError(s.error().text);

  step("Preise und Server werden geprüft …", 3);
  auto offers = options(*d_.api, run.token);
  if (!offers) return setupError(offers.error().text);
  // Taken before the filter, while the first offer is still in the list; front() needs at least
  // one offer there. If the filter removes all of them, this build failed as well, so its error is
  // there to show.
  auto firstBuild = relayBuildFor(offers->front().arch, d_.relay);
  // After this each remaining offer has a usable build, which lets rentServer dereference its own
  // without a test.
  std::erase_if(*offers, [&](const Option& o) { return !relayBuildFor(o.arch, d_.relay); });
  if (offers->empty()) return setupError(firstBuild.error().text);
  preferPick(*offers, trimAsciiSpace(pick));
  run.offers = std::move(*offers);

  step("Schlüssel und Zertifikat werden erzeugt …", 8);
  Bytes secret = randomBytes(kSecretBytes);
  run.clientToken = hexEncode(secret);
  run.name = "lumacord-" + hexEncode(std::span(secret).first(kNameBytes));
  auto cert = net::makeCert();
  if (!cert) return setupError("Zertifikat konnte nicht erzeugt werden.");
  run.cert = std::move(*cert);

  if (!rentServer(run)) return;
  (void)d_.keychain->secretSet(run.token);  // a failure surfaces later as a missing token
  // Stored as soon as the server is rented, before the long wait: a replacement cut short stays in
  // Pending, where cleanupPending can find and delete it.
  d_.settings->update([&](Config& c) { (run.replacement() ? c.pending : c.server) = run.record; });
  d_.emitState();

  step("Server startet …", 25);
  run.deadline = d_.clock->now() + kSetupDeadline;
  // Both waits share the one deadline, and this one reports no result. If it uses up the time,
  // waitRelay does not probe at all and returns false, which leads to giveUp.
  waitRunning(run);
  step(kInstalling, 40);
  if (waitRelay(run)) {
    finish(run);
  } else {
    giveUp(run);
  }
}

bool Provisioner::rentServer(Run& run) {
  std::optional<HzError> last;
  std::int64_t id = 0;
  std::string ip;
  const Option* chosen = nullptr;
  for (size_t i = 0; i < run.offers.size() && i < kMaxCreateAttempts; ++i) {
    const Option& offer = run.offers[i];
    step("Server wird bei Hetzner in " + offer.city + " angelegt …", 14);
    auto build = relayBuildFor(offer.arch, d_.relay);  // checked when the offers were chosen
    auto req = createRequest(run.name, offer,
                             cloudInit(*build, run.clientToken, run.cert.certPem, run.cert.keyPem));
    auto r = d_.api->hz(run.token, "POST", "/servers", &req,
                        serverDecoder([&](const nlohmann::json& server) -> Status {
                          if (auto s = readField(server, "id", id); !s) return s;
                          return readIpv4(server, ip);
                        }));
    if (r) {
      chosen = &offer;
      break;
    }
    if (!tryNextOffer(r.error())) {
      setupError(r.error().text);
      return false;
    }
    last = r.error();
  }
  if (chosen == nullptr) {
    setupError(std::string(kCouldNotCreate) + " (" + (last ? last->text : "") + ")");
    return false;
  }
  if (id == 0) {
    setupError(kCouldNotCreate);
    return false;
  }
  // The host may still be empty here; waitRunning replaces it when the address is known.
  auto rec = std::make_shared<ServerCfg>();
  rec->host = ip;
  rec->port = kRelayPort;
  rec->key = run.clientToken;
  rec->pin = run.cert.pin;
  rec->build = std::string(kRelayBuild);
  rec->hetzner = HetznerInfo{id,           chosen->type,  chosen->location,
                             chosen->city, chosen->total, rfc3339Local(d_.clock->wallNow())};
  run.record = std::move(rec);
  return true;
}

void Provisioner::republish(Run& run, std::shared_ptr<const ServerCfg> next) {
  auto prev = run.record;
  run.record = next;
  d_.settings->update([&](Config& c) {
    auto& field = run.replacement() ? c.pending : c.server;
    // Only the pointer this run stored last is replaced. If the field was cleared or given another
    // record in the meantime, that change stays, while run.record moves on regardless.
    if (field == prev) field = next;
  });
}

void Provisioner::waitRunning(Run& run) {
  const std::string path = "/servers/" + std::to_string(run.record->hetzner->id);
  while (d_.clock->now() < run.deadline) {
    // Fresh in each pass, so values from an earlier answer cannot pass for current ones. A failed
    // request is simply asked again until the deadline.
    std::string status, ip;
    auto r = d_.api->hz(run.token, "GET", path, nullptr,
                        serverDecoder([&](const nlohmann::json& server) -> Status {
                          if (auto s = readField(server, "status", status); !s) return s;
                          return readIpv4(server, ip);
                        }));
    if (r) {
      // Comes before the status test, which may return, since the probe needs the right host in
      // the record.
      if (!ip.empty() && ip != run.record->host) {
        auto next = std::make_shared<ServerCfg>(*run.record);
        next->host = ip;
        republish(run, std::move(next));
      }
      if (status == "running") return;
    }
    d_.clock->sleepFor(kStatusPollWait);
  }
}

bool Provisioner::waitRelay(Run& run) {
  int pct = 40;
  while (d_.clock->now() < run.deadline) {
    if (d_.probe(*run.record, kProbeTimeout)) return true;
    // Rises to 43, 46 and so on up to 94, once more to 97, and then stays there, below the 98 and
    // 100 that finish reports.
    if (pct < kInstallPctRaiseBelow) pct += kInstallPctStep;
    step(kInstalling, pct);
    d_.clock->sleepFor(kProbeWait);
  }
  return false;
}

void Provisioner::finish(Run& run) {
  // Server and Pending change in one update. The wake-up follows it so that the woken side can
  // find the new record, and the old server is deleted only after that.
  d_.settings->update([&](Config& c) {
    c.server = run.record;
    // A Pending that is not this run's belongs to another replacement; leave it to that.
    if (!run.replacement() || c.pending == run.record) c.pending = nullptr;
  });
  d_.linkWake->send();
  if (run.replacement() && run.old->hetzner) {
    step("Alter Server wird gelöscht …", 98);
    (void)deleteServer(run.token, run.old->hetzner->id);  // best effort
  }
  step("Fertig! Dein Lumacord-Server läuft.", 100);
  d_.events->emit(nlohmann::json{{"ev", control::ev::kSetup}, {"done", true}});
  d_.emitState();
}

void Provisioner::giveUp(Run& run) {
  // A replacement has not touched Server up to here, so dropping the new machine and its Pending
  // entry is the whole way back.
  if (run.replacement()) {
    (void)deleteServer(run.token, run.record->hetzner->id);  // best effort
    d_.settings->update([&](Config& c) {
      if (c.pending == run.record) c.pending = nullptr;
    });
    return setupError(
        "Das Update hat nicht geklappt. Dein bisheriger Server läuft einfach weiter.");
  }
  // The record stays as Server: the link manager keeps trying to reach it.
  setupError(
      "Der Server antwortet noch nicht. Warte ein paar Minuten – Lumacord verbindet sich dann von "
      "selbst.");
  d_.linkWake->send();
}

void Provisioner::hetznerUpdate() {
  auto server = d_.settings->read([](const Config& c) { return c.server; });
  if (!server || !server->hetzner) return setupError("Kein eigener Hetzner-Server eingerichtet.");
  std::string token = d_.keychain->secretGet();
  if (token.empty()) {
    return setupError(
        "Das Hetzner-Token fehlt. Bitte unter „Server“ den Server löschen und neu "
        "einrichten.");
  }
  // Passing the current record makes this a replacement; the pick asks for the same type and
  // location, joined as type@location.
  hetznerCreate(token, server->hetzner->type + "@" + server->hetzner->location, server);
}

void Provisioner::hetznerDelete() {
  auto server = d_.settings->read([](const Config& c) { return c.server; });
  if (!server) return;
  auto deleted = [&](bool ok, std::string_view msg = {}) {
    nlohmann::json ev = {{"ev", control::ev::kDeleted}, {"ok", ok}};
    if (!ok) ev["msg"] = msg;
    d_.events->emit(ev);
  };
  if (server->hetzner) {
    std::string token = d_.keychain->secretGet();
    if (token.empty()) {
      return deleted(false,
                     "Das Hetzner-Token fehlt. Bitte den Server in der Hetzner Console löschen.");
    }
    // A failed delete returns before the token and the record are dropped, so the user can try
    // again.
    auto r = deleteServer(token, server->hetzner->id);
    if (!goneOrDeleted(r)) return deleted(false, r.error().text);
    (void)d_.keychain->secretDel();
  }
  d_.forgetServer();
  deleted(true);
}

void Provisioner::cleanupPending() {
  auto pending = d_.settings->read([](const Config& c) { return c.pending; });
  if (!pending || !pending->hetzner) return;
  std::string token = d_.keychain->secretGet();
  if (token.empty()) return;
  if (!goneOrDeleted(deleteServer(token, pending->hetzner->id))) return;  // next start again
  d_.settings->update([&](Config& c) {
    // A new replacement may have stored its own Pending while the request ran; that one stays.
    if (c.pending == pending) c.pending = nullptr;
  });
}

}  // namespace lumacord::core::provision
