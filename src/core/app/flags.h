// The command line of lumacord-core.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/state/start_values.h"

namespace lumacord::core {

inline constexpr std::int64_t kDefaultProxyPort = 18765;

struct Flags {
  std::string dir;                        // "dir": settings directory; empty means the default
  std::string testLinks;                  // "test-links": name=address,...
  std::string testDirect;                 // "test-direct": name=address,...
  std::int64_t port = kDefaultProxyPort;  // "port": first port the local proxy tries
  bool version = false;                   // "version": print the version line and end
};

struct FlagParse {
  enum class Outcome {
    kRun,   // flags parsed
    kHelp,  // -h or -help: usage on standard error, exit status 0
    kBad,   // unknown option or unusable value: message and usage, exit status 2
  };
  Outcome outcome = Outcome::kRun;
  Flags flags;        // meaningful for kRun
  std::string error;  // for kBad: what was wrong, one line
};

// Parses the arguments after the program name. Options take one or two dashes; a value
// follows after "=" or as the next argument; "version" takes no value but accepts "=true" or
// "=false" (also 1/0, t/f, TRUE/FALSE, True/False). Parsing stops at the first argument that
// is not an option ("-" alone counts as one) or after a lone "--"; the rest is ignored.
FlagParse parseFlags(std::span<const std::string_view> args);

// The usage text listing every option with its help text.
std::string usageText();

// A "name=address,..." option value as a map: split at every ",", then each piece at its
// first "="; pieces without "=" are skipped; a later name overwrites an earlier one. An empty
// value gives no map (test mode stays off); a non-empty value always gives one.
std::optional<NameMap> parseNameMap(std::string_view value);

}  // namespace lumacord::core
