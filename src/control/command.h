// The commands of the control channel: one table of every command with its members and their
// types, read by the front end (which checks what the page sends) and by the core (which
// dispatches each command to its handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumacord::control {

// kNumber: a whole number written as a JSON integer that fits std::int64_t (2.5, 1e3 and
// "7" are not numbers). kList: a JSON array of objects whose members are the texts named by
// the member's `fields` (the rules' {"host": ..., "way": ...}).
enum class MemberType { kText, kFlag, kNumber, kList };

struct MemberSpec {
  std::string_view name;
  MemberType type;
  // An optional member may be left out by the page; a command without it reads as absent.
  bool optional = false;
  // kList only: the text members of every entry, all required from the page.
  std::span<const std::string_view> fields = {};
};

// One value per row of the table, in the table's order.
enum class CommandId : std::uint8_t {
  kState,
  kQuit,
  kMode,
  kLink,
  kDiag,
  kBoost,
  kExport,
  kImport,
  kForgetServer,
  kQuote,
  kCreate,
  kUpdateServer,
  kDeleteServer,
  kSpeedtest,
  kFixphone,
  kFixorder,
  kInvite,
  kClients,
  kRevoke,
  kPrimary,
  kRole,
  kRules,
};
inline constexpr size_t kCommandCount = 22;

struct CommandSpec {
  CommandId id;
  std::string_view name;                // the "cmd" text, exact and case-sensitive
  std::span<const MemberSpec> members;  // required from the page unless marked optional
};

// Every command of the control channel; row i has id CommandId(i).
std::span<const CommandSpec> commandTable();
// The row named exactly `name`, or null.
const CommandSpec* findCommand(std::string_view name);
const CommandSpec& commandSpec(CommandId id);

// A command with its row and one value per member of the row. Only the readers below build
// one, so the values always match the row's members and types.
class Command {
 public:
  // One entry of a list member: field name -> text. The core's reader leaves out a field
  // that is missing or not a string (and reads an entry that is no object as empty).
  using Item = std::map<std::string, std::string, std::less<>>;

  struct Value {
    std::string text;                       // text members
    bool flag = false;                      // flag members
    std::optional<std::int64_t> number;     // number members; nullopt when absent
    std::optional<std::vector<Item>> list;  // list members; nullopt when absent or no array
  };

  Command(const CommandSpec& def, std::vector<Value> values);

  const CommandSpec& def() const { return *def_; }
  CommandId id() const { return def_->id; }
  std::string_view name() const { return def_->name; }
  // The value of the named text member; empty when the row has no such text member.
  const std::string& text(std::string_view member) const;
  // The value of the named flag member; false when the row has no such flag member.
  bool flag(std::string_view member) const;
  // The value of the named number member; nullopt when it was left out or the row has no
  // such number member.
  std::optional<std::int64_t> number(std::string_view member) const;
  // The entries of the named list member; nullopt when it was left out, was no JSON array
  // (core's reader) or the row has no such list member.
  const std::optional<std::vector<Item>>& list(std::string_view member) const;

 private:
  const Value* find(std::string_view member, MemberType type) const;

  const CommandSpec* def_;
  std::vector<Value> values_;  // values_[i] belongs to def_->members[i]
};

// The front end's reading of a request body: one JSON object with "cmd" and exactly the
// command's members (optional ones may be left out), each of its type; names exact, texts
// as sent. An error's German text
// says what is wrong.
[[nodiscard]] Result<Command> checkCommand(std::string_view body);

// The core's reading of one input line: exactly one JSON object (white space around it
// allowed) whose "cmd", trimmed, names a row exactly. A member of the row takes its value when
// it has the row's type (texts trimmed), else empty, false or absent; other members are
// ignored.
// nullopt for anything else (an empty line, "null", an array, trailing garbage, invalid
// UTF-8, an unknown or missing name): the core does nothing with it.
std::optional<Command> readCommandLine(std::string_view line);

// The command as one compact JSON line without line feed (members in ascending byte order,
// text escaped as the event writer escapes it). nullopt only when a text is not valid UTF-8,
// which neither reader lets through.
std::optional<std::string> encodeCommand(const Command& cmd);

// s without leading and trailing Unicode white space (ASCII space and controls \t \n \v \f
// \r, U+0085, U+00A0 and the space separators U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

}  // namespace lumacord::control
