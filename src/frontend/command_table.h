// The commands the page may send to the core, with the type of each member. A command is
// forwarded only when it matches this table exactly; what reaches the core is re-encoded
// from the checked members, never the page's own text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::frontend {

enum class MemberType { kText, kFlag };

struct MemberSpec {
  std::string_view name;
  MemberType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const MemberSpec> members;  // every member is required
};

// Every command of the control channel.
std::span<const CommandSpec> commandTable();

// Checks a request body (one JSON object with "cmd" and the command's members, nothing
// else) against the table. Returns the command as one compact JSON line without line feed,
// or an error whose German text says what is wrong.
[[nodiscard]] Result<std::string> checkCommand(std::string_view body);

// The command name of a line checkCommand returned.
std::string commandName(std::string_view checkedLine);

}  // namespace lumacord::frontend
