/*
 * Checks a JSON command against a constant table and rebuilds it from the members that passed.
 * checkCommand goes from the parse to the name, the number of members and then each member's type,
 * and returns at the first mismatch. commandName reads the name back out of such a line.
 */
#include "frontend/command_table.h"

#include <array>
#include <nlohmann/json.hpp>

#include "util/json_out.h"

namespace lumacord::frontend {
namespace {

// CommandSpec holds only a span, so these arrays need static storage to live as long as the table
// that points into them.
constexpr MemberSpec kMode[] = {{"mode", MemberType::kText}};
constexpr MemberSpec kLink[] = {{"name", MemberType::kText}, {"on", MemberType::kFlag}};
constexpr MemberSpec kOn[] = {{"on", MemberType::kFlag}};
constexpr MemberSpec kCode[] = {{"code", MemberType::kText}};
constexpr MemberSpec kToken[] = {{"token", MemberType::kText}};
constexpr MemberSpec kCreate[] = {{"token", MemberType::kText}, {"pick", MemberType::kText}};
constexpr MemberSpec kName[] = {{"name", MemberType::kText}};

// The core's command table; each command's members and their types as the core reads them.
constexpr std::array<CommandSpec, 19> kCommands{{
    {"state", {}},
    {"quit", {}},
    {"mode", kMode},
    {"link", kLink},
    {"diag", {}},
    {"boost", kOn},
    {"export", {}},
    {"import", kCode},
    {"forget-server", {}},
    {"quote", kToken},
    {"create", kCreate},
    {"update-server", {}},
    {"delete-server", {}},
    {"speedtest", {}},
    {"fixphone", {}},
    {"fixorder", {}},
    {"invite", kName},
    {"clients", {}},
    {"revoke", kName},
}};

const CommandSpec* findCommand(std::string_view name) {
  for (const CommandSpec& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// There is no conversion: 1 or "true" does not pass as a flag.
bool hasType(const nlohmann::json& v, MemberType type) {
  return type == MemberType::kText ? v.is_string() : v.is_boolean();
}

}  // namespace

std::span<const CommandSpec> commandTable() { return kCommands; }

Result<std::string> checkCommand(std::string_view body) {
  // With exceptions off, broken JSON gives a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("Befehl ist kein JSON-Objekt");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return fail("Befehl ohne \"cmd\"");
  const CommandSpec* command = findCommand(cmd->get_ref<const std::string&>());
  if (command == nullptr) return fail("unbekannter Befehl");
  // The 1 stands for "cmd" itself. With the count equal and each listed member found below, no
  // extra one can remain: {"cmd":"boost","on":true,"x":1} has three members where two are
  // expected.
  if (j.size() != command->members.size() + 1) return fail("Befehl mit falschen Feldern");
  nlohmann::json out = nlohmann::json::object();
  out["cmd"] = std::string(command->name);
  for (const MemberSpec& m : command->members) {
    auto it = j.find(m.name);
    if (it == j.end()) return fail("Feld \"" + std::string(m.name) + "\" fehlt");
    if (!hasType(*it, m.type)) {
      return fail("Feld \"" + std::string(m.name) + "\" hat den falschen Typ");
    }
    out[std::string(m.name)] = *it;
  }
  std::optional<std::string> line = json::compact(out);
  if (!line) return fail("Befehl nicht kodierbar");
  return *line;
}

// Broken JSON is discarded and so is no object; it gives an empty name, as does a missing "cmd" or
// one that is not text.
std::string commandName(std::string_view checkedLine) {
  nlohmann::json j = nlohmann::json::parse(checkedLine, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("cmd");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace lumacord::frontend
