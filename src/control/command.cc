/*
 * Holds the table of control-channel commands and turns JSON text into Command values and back.
 * Two readers share the table: checkCommand is strict and names the first mismatch, while
 * readCommandLine is lenient, trims text and leaves out what does not fit. Both fill one value per
 * member in the table's order, and the typed getters look a value up by that position.
 * encodeCommand goes the other way and writes a Command as one JSON object.
 */
#include "control/command.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json_out.h"

namespace lumacord::control {
namespace {

constexpr MemberSpec kMode[] = {{"mode", MemberType::kText}};
constexpr MemberSpec kLink[] = {{"name", MemberType::kText}, {"on", MemberType::kFlag}};
constexpr MemberSpec kOn[] = {{"on", MemberType::kFlag}};
constexpr MemberSpec kCode[] = {{"code", MemberType::kText}};
constexpr MemberSpec kToken[] = {{"token", MemberType::kText}};
constexpr MemberSpec kCreate[] = {{"token", MemberType::kText}, {"pick", MemberType::kText}};
// Shared by the invite, revoke and primary rows, so a change here changes what all three accept.
constexpr MemberSpec kName[] = {{"name", MemberType::kText}};
// cap_mb belongs to metered links only; the handler says so when it comes with another role.
constexpr MemberSpec kRole[] = {{"link", MemberType::kText},
                                {"role", MemberType::kText},
                                {"cap_mb", MemberType::kNumber, /*optional=*/true}};
// The whole ordered list of rules per host; each rule's check is the handler's.
constexpr std::string_view kRuleFields[] = {"host", "way"};
constexpr MemberSpec kRules[] = {{"rules", MemberType::kList, /*optional=*/false, kRuleFields}};

// The position of a row is its id: commandSpec indexes this array directly, so a new row has to
// sit where its CommandId falls.
constexpr std::array<CommandSpec, kCommandCount> kCommands{{
    {CommandId::kState, "state", {}},
    {CommandId::kQuit, "quit", {}},
    {CommandId::kMode, "mode", kMode},
    {CommandId::kLink, "link", kLink},
    {CommandId::kDiag, "diag", {}},
    {CommandId::kBoost, "boost", kOn},
    {CommandId::kExport, "export", {}},
    {CommandId::kImport, "import", kCode},
    {CommandId::kForgetServer, "forget-server", {}},
    {CommandId::kQuote, "quote", kToken},
    {CommandId::kCreate, "create", kCreate},
    {CommandId::kUpdateServer, "update-server", {}},
    {CommandId::kDeleteServer, "delete-server", {}},
    {CommandId::kSpeedtest, "speedtest", {}},
    {CommandId::kFixphone, "fixphone", {}},
    {CommandId::kFixorder, "fixorder", {}},
    {CommandId::kInvite, "invite", kName},
    {CommandId::kClients, "clients", {}},
    {CommandId::kRevoke, "revoke", kName},
    {CommandId::kPrimary, "primary", kName},
    {CommandId::kRole, "role", kRole},
    {CommandId::kRules, "rules", kRules},
}};

// Evaluated at compile time. If the mode and link rows were swapped, row 2 would hold the id with
// value 3 and the build would stop.
constexpr bool idsMatchRows() {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<size_t>(kCommands[i].id) != i) return false;
  }
  return true;
}
static_assert(idsMatchRows(), "row i of the command table must have id CommandId(i)");

// The front end's check of a list: an array of objects with exactly the fields, each a
// string.
bool isStrictList(const nlohmann::json& v, std::span<const std::string_view> fields) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    // Equal size plus every field found below rules out extra keys: with the fields host and way,
    // an object with a third key has size 3 and fails here.
    if (!e.is_object() || e.size() != fields.size()) return false;
    for (std::string_view f : fields) {
      auto it = e.find(f);
      if (it == e.end() || !it->is_string()) return false;
    }
  }
  return true;
}

// The entries of a list: each entry's fields that are strings, trimmed when `trim` is set.
std::vector<Command::Item> readList(const nlohmann::json& v,
                                    std::span<const std::string_view> fields, bool trim) {
  std::vector<Command::Item> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The item is added before the entry is looked at, so positions and count match the input: a
    // list of one object and the number 5 gives two items, the second empty.
    Command::Item& item = out.emplace_back();
    if (!e.is_object()) continue;
    for (std::string_view f : fields) {
      auto it = e.find(f);
      // A missing or non-string field is simply absent from the item, which lets a handler tell it
      // from an empty string.
      if (it == e.end() || !it->is_string()) continue;
      const auto& text = it->get_ref<const std::string&>();
      item.emplace(std::string(f), trim ? std::string(trimSpace(text)) : text);
    }
  }
  return out;
}

bool hasType(const nlohmann::json& v, MemberType type) {
  switch (type) {
    case MemberType::kList:
      return v.is_array();
    case MemberType::kText:
      return v.is_string();
    case MemberType::kFlag:
      return v.is_boolean();
    case MemberType::kNumber:
      // Integers above the signed 64-bit maximum are refused because setValue reads the number as
      // int64_t, where 9223372036854775808 would turn negative. A value written as 1.0 is a float
      // and is refused too.
      return v.is_number_integer() &&
             (!v.is_number_unsigned() ||
              v.get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  return false;
}

// Sets v from a JSON value that has the member's type.
void setValue(Command::Value& v, const MemberSpec& m, const nlohmann::json& j, bool trim) {
  // The get and get_ref calls throw on a value of another type, so both readers run hasType first.
  switch (m.type) {
    case MemberType::kList:
      v.list = readList(j, m.fields, trim);
      break;
    case MemberType::kText:
      v.text = trim ? std::string(trimSpace(j.get_ref<const std::string&>()))
                    : j.get_ref<const std::string&>();
      break;
    case MemberType::kFlag:
      v.flag = j.get<bool>();
      break;
    case MemberType::kNumber:
      v.number = j.get<std::int64_t>();
      break;
  }
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The failure value 0xFFFFFFFF of decodeRune also ends here and gives false, so malformed
      // bytes are never trimmed as space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence of exactly `n` bytes at s (n = 1..3, enough for every space
// rune); returns 0xFFFFFFFF when the bytes are not such a sequence.
char32_t decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  switch (s.size()) {
    case 1:
      // A lone byte 0x85 or 0xA0 is not a space: in UTF-8 those runes take two bytes, C2 85 and C2
      // A0.
      return b(0) < 0x80 ? b(0) : 0xFFFFFFFF;
    case 2:
      if ((b(0) & 0xE0) != 0xC0 || !cont(1)) return 0xFFFFFFFF;
      return (char32_t{b(0) & 0x1Fu} << 6) | (b(1) & 0x3Fu);
    case 3:
      if ((b(0) & 0xF0) != 0xE0 || !cont(1) || !cont(2)) return 0xFFFFFFFF;
      // For E3 80 80 this gives 3 << 12 = 0x3000, the largest space rune in the list.
      return (char32_t{b(0) & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3Fu);
    default:
      return 0xFFFFFFFF;
  }
}

// Length of a leading space rune of s, or 0.
size_t leadingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (isSpaceRune(decodeRune(s.substr(0, n)))) return n;
  }
  return 0;
}

// Length of a trailing space rune of s, or 0.
size_t trailingSpace(std::string_view s) {
  // Growing the suffix works because a continuation byte cannot start a sequence: for a text
  // ending in E3 80 80, lengths 1 and 2 fail to decode and length 3 matches.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (isSpaceRune(decodeRune(s.substr(s.size() - n)))) return n;
  }
  return 0;
}

}  // namespace

std::span<const CommandSpec> commandTable() { return kCommands; }

const CommandSpec* findCommand(std::string_view name) {
  for (const CommandSpec& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// There is no range check, so id must be one of the table's rows.
const CommandSpec& commandSpec(CommandId id) { return kCommands[static_cast<size_t>(id)]; }

Command::Command(const CommandSpec& def, std::vector<Value> values)
    : def_(&def), values_(std::move(values)) {
  // Keeps values_[i] paired with def.members[i] for find: missing values are filled with empty
  // ones and surplus ones dropped. Only a pointer to def is kept, so def must outlive the command,
  // as the static table rows do.
  values_.resize(def.members.size());
}

// Name and type must both match, so asking for a flag by a text member's name gives null, just
// like an unknown name. The pointer refers into this command's values.
const Command::Value* Command::find(std::string_view member, MemberType type) const {
  for (size_t i = 0; i < def_->members.size(); ++i) {
    const MemberSpec& m = def_->members[i];
    if (m.name == member && m.type == type) return &values_[i];
  }
  return nullptr;
}

const std::string& Command::text(std::string_view member) const {
  // Static, so that the returned reference stays valid when there is no such member. An absent
  // text therefore reads the same as an empty one.
  static const std::string kEmpty;
  const Value* v = find(member, MemberType::kText);
  return v != nullptr ? v->text : kEmpty;
}

bool Command::flag(std::string_view member) const {
  const Value* v = find(member, MemberType::kFlag);
  return v != nullptr && v->flag;
}

// Unlike text and flag, an absent number can be told from 0.
std::optional<std::int64_t> Command::number(std::string_view member) const {
  const Value* v = find(member, MemberType::kNumber);
  return v != nullptr ? v->number : std::nullopt;
}

const std::optional<std::vector<Command::Item>>& Command::list(std::string_view member) const {
  static const std::optional<std::vector<Item>> kNone;
  const Value* v = find(member, MemberType::kList);
  return v != nullptr ? v->list : kNone;
}

Result<Command> checkCommand(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("Befehl ist kein JSON-Objekt");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return fail("Befehl ohne \"cmd\"");
  // The name is compared untrimmed, so " state" is unknown here although readCommandLine accepts
  // it.
  const CommandSpec* def = findCommand(cmd->get_ref<const std::string&>());
  if (def == nullptr) return fail("unbekannter Befehl");
  for (const auto& [key, value] : j.items()) {
    bool known = key == "cmd";
    for (const MemberSpec& m : def->members) known = known || key == m.name;
    if (!known) return fail("Befehl mit falschen Feldern");
  }
  std::vector<Command::Value> values;
  for (const MemberSpec& m : def->members) {
    // The empty value is added before the lookup, so a skipped optional member still takes its
    // slot and later members keep their index.
    Command::Value& v = values.emplace_back();
    auto it = j.find(m.name);
    if (it == j.end()) {
      if (m.optional) continue;
      return fail("Feld \"" + std::string(m.name) + "\" fehlt");
    }
    if (!hasType(*it, m.type) || (m.type == MemberType::kList && !isStrictList(*it, m.fields))) {
      return fail("Feld \"" + std::string(m.name) + "\" hat den falschen Typ");
    }
    setValue(v, m, *it, /*trim=*/false);
  }
  return Command(*def, std::move(values));
}

// Fails only without a JSON object or a known "cmd". Unknown keys are ignored, and a member that
// is missing or has the wrong type stays empty: a link command with name 7 and on true reads as an
// empty name and a set flag.
std::optional<Command> readCommandLine(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::nullopt;
  const CommandSpec* def = findCommand(trimSpace(cmd->get_ref<const std::string&>()));
  if (def == nullptr) return std::nullopt;
  std::vector<Command::Value> values;
  for (const MemberSpec& m : def->members) {
    Command::Value& v = values.emplace_back();
    auto it = j.find(m.name);
    if (it == j.end() || !hasType(*it, m.type)) continue;
    setValue(v, m, *it, /*trim=*/true);
  }
  return Command(*def, std::move(values));
}

std::optional<std::string> encodeCommand(const Command& cmd) {
  nlohmann::json out = nlohmann::json::object();
  out["cmd"] = std::string(cmd.name());
  for (const MemberSpec& m : cmd.def().members) {
    switch (m.type) {
      case MemberType::kText:
        // Text and flag members are written even when they were never set, as "" and false,
        // because checkCommand insists on members that are not optional.
        out[std::string(m.name)] = cmd.text(m.name);
        break;
      case MemberType::kFlag:
        out[std::string(m.name)] = cmd.flag(m.name);
        break;
      case MemberType::kNumber:
        // An unset number is left out, so a role command without cap_mb does not come back with a
        // cap of 0.
        if (auto n = cmd.number(m.name)) out[std::string(m.name)] = *n;
        break;
      case MemberType::kList:
        // An unset list is left out, while an empty one is written as [].
        if (const auto& items = cmd.list(m.name)) {
          nlohmann::json arr = nlohmann::json::array();
          for (const Command::Item& item : *items) {
            nlohmann::json e = nlohmann::json::object();
            for (const auto& [field, text] : item) e[field] = text;
            arr.push_back(std::move(e));
          }
          out[std::string(m.name)] = std::move(arr);
        }
        break;
    }
  }
  return json::compact(out);
}

// Returns a view into the caller's text, so that text must stay alive. Each pass removes at least
// one byte, so the loops end, and text made only of spaces becomes empty.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace lumacord::control
