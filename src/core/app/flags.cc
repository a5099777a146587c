/*
 * Turns the argument list into a FlagParse by way of one option table that also feeds the usage
 * text. parseFlags cuts an argument into name and value, looks the name up, completes a missing
 * value by the option's kind and lets store write it to the matching field. The first error or a
 * help request ends parsing at once. The name=address lists stay plain text in Flags; parseNameMap
 * splits them in a separate step.
 */
#include "core/app/flags.h"

#include <array>
#include <charconv>

namespace lumacord::core {
namespace {

enum class Kind { kText, kInt, kFlag };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In the order the usage text lists them.
constexpr std::array<OptionSpec, 5> kOptions{{
    {"dir", Kind::kText, "Ordner für Einstellungen"},
    {"port", Kind::kInt, "lokaler Proxy-Port (Vorgabe 18765)"},
    {"test-direct", Kind::kText, "Testmodus: name=adresse,… für direkte Verbindungen"},
    {"test-links", Kind::kText, "Testmodus: name=adresse,…"},
    {"version", Kind::kFlag, "Version"},
}};

// Matching is exact and case-sensitive. The result points into kOptions, which has static storage,
// so it stays valid; null means the name is unknown.
const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parseInt(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "80x";
  // ec also reports a number that does not fit into 64 bits.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

FlagParse bad(std::string error) {
  FlagParse p;
  p.outcome = FlagParse::Outcome::kBad;
  p.error = std::move(error);
  return p;
}

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// Stores value into the option's field; false when the value does not parse.
bool store(Flags& f, const OptionSpec& o, std::string_view value) {
  if (o.name == "dir") {
    f.dir = value;
  } else if (o.name == "test-links") {
    f.testLinks = value;
  } else if (o.name == "test-direct") {
    f.testDirect = value;
  } else if (o.name == "port") {
    auto n = parseInt(value);
    if (!n) return false;
    f.port = *n;
  } else {
    // Whatever no branch above matched is taken for version. A new table entry needs its own
    // branch, or its value would be read as a bool and overwrite this field.
    auto b = parseBool(value);
    if (!b) return false;
    f.version = *b;
  }
  return true;
}

}  // namespace

FlagParse parseFlags(std::span<const std::string_view> args) {
  FlagParse result;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad("ungültige Option: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    // Only the first "=" separates: "-test-links=a=1,b=2" gives the name "test-links" and the
    // value "a=1,b=2".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* opt = findOption(name);
    if (opt == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = FlagParse::Outcome::kHelp;
        return result;
      }
      return bad("unbekannte Option: -" + std::string(name));
    }
    // A flag does not take the next argument: after "-version", a word such as "x" is left for the
    // next round, where it ends parsing.
    if (opt->kind == Kind::kFlag && !value) value = "true";
    // The next argument is taken whatever it looks like, so "-dir -version" sets dir to
    // "-version".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return bad("Option -" + std::string(name) + " braucht einen Wert");
    if (!store(result.flags, *opt, *value)) {
      return bad("ungültiger Wert " + quoted(*value) + " für -" + std::string(name));
    }
  }
  return result;
}

std::string usageText() {
  std::string out = "Aufruf: lumacord-core [Optionen]\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    if (o.kind == Kind::kText) out += " Text";
    if (o.kind == Kind::kInt) out += " Zahl";
    out += "\n        ";
    out += o.help;
    out += '\n';
  }
  return out;
}

std::optional<NameMap> parseNameMap(std::string_view value) {
  if (value.empty()) return std::nullopt;
  NameMap out;
  for (;;) {
    size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. "a=1,b,c=x=y" gives a the value "1"
    // and c the value "x=y", and drops b.
    std::string_view piece = value.substr(0, comma);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace lumacord::core
