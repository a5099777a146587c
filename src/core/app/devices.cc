/*
 * Manages the devices on the user's relay with small JSON requests and reports the outcome of each
 * as one event. A handler copies the configured server out of the settings and calls ask, which
 * uses the core's session if that has tunnels, or else dials a one-tunnel session for this
 * request. askRelay moves the bytes through an in-memory pipe whose other end the session holds,
 * and ask turns a refusal into German text. Handlers parse the returned text again without error
 * checks, which relies on ask passing only a JSON object whose "ok" is true.
 */
#include "core/app/devices.h"

#include <nlohmann/json.hpp>

#include "control/events.h"
#include "core/uplink/server_identity.h"
#include "mux/client_admin.h"
#include "net/mem_pipe.h"
#include "util/encoding.h"
#include "util/join_code.h"
#include "util/json_out.h"
#include "util/random.h"

namespace lumacord::core {
namespace {

Error unreachable(const std::string& why) {
  return Error(std::string(kDevicesUnreachable) + ": " + why);
}

// A whole number from 0 in member `name`, or nullopt.
std::optional<std::int64_t> count(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON parser stores non-negative numbers as unsigned, so ordinary counts take this branch.
  // The range check must precede the cast: 9223372036854775808 is one above INT64_MAX and would
  // turn negative.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  auto v = it->get<std::int64_t>();
  // A parsed negative number such as -1 ends up here and is refused like a missing member.
  if (v < 0) return std::nullopt;
  return v;
}

// The request line {"name": name} (or {} without a name).
std::string requestLine(std::optional<std::string_view> name) {
  // Starts as an explicit object because a default-constructed value is null and would be written
  // as null, not {}, when there is no name.
  nlohmann::json j = nlohmann::json::object();
  if (name) j["name"] = std::string(*name);
  return json::compact(j).value_or("{}");
}

}  // namespace

std::string devicesErrorText(std::string_view code) {
  if (code == mux::kAdminNotOwner) return std::string(kDevicesNotOwner);
  if (code == mux::kAdminBadName) return std::string(kDevicesBadName);
  if (code == mux::kAdminNameTaken) return std::string(kDevicesNameTaken);
  if (code == mux::kAdminUnknown) return std::string(kDevicesUnknown);
  if (code == mux::kAdminFull) return std::string(kDevicesFull);
  if (code == mux::kAdminStore) return std::string(kDevicesStore);
  return std::string(kDevicesBadAnswer);
}

Result<std::string> askRelay(mux::Session& session, std::string_view target,
                             std::string_view requestLine, std::chrono::milliseconds timeout) {
  // One deadline, fixed before the stream opens, covers both writing and reading: of 15 seconds, a
  // write that takes 4 leaves 11 for the answer.
  auto deadline = net::deadlineIn(timeout);
  auto [local, app] = net::memPipe();
  // The session takes over the local end, so only app is left to close on the later paths.
  if (auto st = session.OpenStream(target, std::move(local)); !st) {
    return fail(unreachable(st.error().text));
  }
  std::string line = std::string(requestLine) + "\n";
  app->setWriteDeadline(deadline);
  if (auto st = app->write(asBytes(line)); !st) {
    // Only a timeout gives up here; any other write error goes on to the read loop.
    if (st.error().is(ErrorKind::kTimeout)) {
      app->close();
      return fail(unreachable(st.error().text));
    }
    // The stream ended before the request was out: a relay that resets it at once (it does
    // not know the target). Whatever it sent before is read below.
  } else {
    (void)app->closeWrite();
  }
  app->setReadDeadline(deadline);
  std::string answer;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = app->read(buf);
    if (!n) {
      app->close();
      if (n.error().is(ErrorKind::kTimeout)) return fail(unreachable(n.error().text));
      break;  // the stream was reset: what came before it is all there is
    }
    // Zero bytes mark the regular end of the answer, which may arrive in several pieces before
    // that.
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
    // Bounds the memory a relay can make the core use. The check follows the append, so the text
    // exceeds the limit by at most one buffer, 16384 bytes; an answer of exactly the limit passes.
    if (answer.size() > mux::kMaxAdminAnswerBytes) {
      app->close();
      return fail(std::string(kDevicesBadAnswer));
    }
  }
  app->close();
  if (answer.empty()) return fail(std::string(kDevicesOldRelay));
  return answer;
}

Result<std::string> DeviceControl::ask(const ServerCfg& server, std::string_view target,
                                       std::string_view requestLine) {
  // Holding this shared pointer keeps the session object alive for the whole request.
  std::shared_ptr<mux::Session> session = d_.session ? d_.session() : nullptr;
  Result<std::string> answer;
  if (session && session->TunnelCount() > 0) {
    answer = askRelay(*session, target, requestLine, d_.timeout);
  } else {
    // A session of this request's own, with one tunnel, closed again at the end. The relay
    // drops it once it has been without a tunnel for a while (or for a newer one of the key).
    auto key = serverKey(server);
    // The key is checked before dialling, so an unusable one fails without opening a connection.
    if (!key) return fail(unreachable(key.error().text));
    auto conn = d_.dial(server);
    if (!conn) return fail(unreachable(conn.error().text));
    // A fresh random id keeps this session apart from the core's own, which may exist at the same
    // time without a tunnel.
    mux::SessionId id;
    Bytes fresh = randomBytes(id.size());
    std::copy(fresh.begin(), fresh.end(), id.begin());
    auto hello = mux::ClientHello(**conn, "admin", *key, id, d_.timeout);
    if (!hello) {
      (*conn)->close();
      // A refused key gets its own text because the server did answer; calling it unreachable
      // would mislead.
      if (hello.error().is(ErrorKind::kServerKey)) return fail(std::string(kDevicesKeyRefused));
      return fail(unreachable(hello.error().text));
    }
    auto own = mux::Session::NewSession(/*client=*/true, id);
    own->AddTunnel(std::move(*conn), "admin");
    answer = askRelay(*own, target, requestLine, d_.timeout);
    // Reached after success and failure alike, since askRelay returns its errors as values and
    // nothing returns in between.
    own->Close();
  }
  if (!answer) return answer;
  // The false argument turns parser exceptions off; malformed text yields a discarded value,
  // tested next.
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kDevicesBadAnswer));
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) return fail(std::string(kDevicesBadAnswer));
  if (!ok->get<bool>()) {
    auto code = j.find("error");
    return fail(devicesErrorText(code != j.end() && code->is_string()
                                     ? code->get_ref<const std::string&>()
                                     : std::string()));
  }
  return answer;
}

// Returns void so that handlers can report and leave in one statement, return failed(...).
void DeviceControl::failed(std::string_view ev, std::string_view text) {
  d_.events->emit(nlohmann::json{{"ev", ev}, {"ok", false}, {"error", text}});
}

void DeviceControl::invite(std::string_view name) {
  // The lambda returns a copy, so the settings are not held during the network request, and the
  // join code below uses the same host, port and pin that were passed to ask.
  auto server = d_.settings->read([](const Config& c) { return c.server; });
  if (!server) return failed("invite", kDevicesNoServer);
  if (!mux::validClientName(name)) return failed("invite", kDevicesBadName);
  auto answer = ask(*server, mux::kInviteTarget, requestLine(name));
  if (!answer) return failed("invite", answer.error().text);
  auto j = nlohmann::json::parse(*answer);  // checked by ask
  auto key = j.find("key");
  auto bytes =
      key != j.end() && key->is_string() ? hexDecode(key->get<std::string>()) : std::nullopt;
  // The key must be text, valid hex and exactly mux::kKeyBytes long once decoded, so no join code
  // is built around a malformed key.
  if (!bytes || bytes->size() != mux::kKeyBytes) return failed("invite", kDevicesBadAnswer);
  // The key travels only inside the code, and only in this event.
  std::string code = encodeJoinCode({server->host, server->port, hexEncode(*bytes), server->pin});
  d_.events->emit(nlohmann::json{
      {"ev", control::ev::kInvite}, {"ok", true}, {"name", std::string(name)}, {"code", code}});
}

void DeviceControl::clients() {
  auto server = d_.settings->read([](const Config& c) { return c.server; });
  if (!server) return failed("clients", kDevicesNoServer);
  auto answer = ask(*server, mux::kClientsTarget, requestLine(std::nullopt));
  if (!answer) return failed("clients", answer.error().text);
  auto j = nlohmann::json::parse(*answer);  // checked by ask
  auto list = j.find("clients");
  if (list == j.end() || !list->is_array()) return failed("clients", kDevicesBadAnswer);
  // Re-encoded from checked members: the relay's text never reaches the front end as it is.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : *list) {
    // One malformed entry rejects the whole answer; a shortened list would look complete to the
    // front end.
    if (!c.is_object()) return failed("clients", kDevicesBadAnswer);
    auto name = c.find("name");
    auto created = count(c, "created");
    auto last = count(c, "last");
    auto sessions = count(c, "sessions");
    if (name == c.end() || !name->is_string() ||
        !mux::validClientName(name->get_ref<const std::string&>()) || !created || !last ||
        !sessions) {
      return failed("clients", kDevicesBadAnswer);
    }
    out.push_back({{"name", name->get<std::string>()},
                   {"created", *created},
                   {"last", *last},
                   {"sessions", *sessions}});
  }
  d_.events->emit(
      nlohmann::json{{"ev", control::ev::kClients}, {"ok", true}, {"clients", std::move(out)}});
}

void DeviceControl::revoke(std::string_view name) {
  auto server = d_.settings->read([](const Config& c) { return c.server; });
  if (!server) return failed("revoke", kDevicesNoServer);
  // No relay knows a device by a name it could not have been given.
  if (!mux::validClientName(name)) return failed("revoke", kDevicesUnknown);
  auto answer = ask(*server, mux::kRevokeTarget, requestLine(name));
  if (!answer) return failed("revoke", answer.error().text);
  d_.events->emit(nlohmann::json{{"ev", control::ev::kRevoke}, {"ok", true}});
}

void DeviceControl::addCommands(control::Dispatcher& d) {
  using control::Command;
  using control::CommandId;
  // The handlers may run in concurrent tasks: this object holds nothing but its constant
  // dependencies, and each request has its own pipe and stream.
  d.on(CommandId::kInvite, [this](const Command& c) { invite(c.text("name")); });
  d.on(CommandId::kClients, [this](const Command&) { clients(); });
  d.on(CommandId::kRevoke, [this](const Command& c) { revoke(c.text("name")); });
}

}  // namespace lumacord::core
