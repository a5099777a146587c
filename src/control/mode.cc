/*
 * Translates the link mode and the statistics mode to and from text through two constant tables.
 * Writing indexes a table by the enum value; reading compares the text. The three link mode
 * readers share one rule, while each writer picks its own column.
 */
#include "control/mode.h"

#include <array>

namespace lumacord::control {
namespace {

struct Spellings {
  Mode mode;
  std::string_view command, config, state;
};

// Rows must follow the order of Mode's values, because row() uses the value as an unchecked index.
constexpr std::array<Spellings, 2> kModes{{
    {Mode::kMain, "main", "", "main"},
    {Mode::kBond, "bond", "bond", "bond"},
}};

// In StatsMode's order, as both directions convert between index and value: "bonded" at index 2 is
// kBonded.
constexpr std::array<std::string_view, 4> kStats{"off", "main", "bonded", "spread"};

const Spellings& row(Mode mode) { return kModes[static_cast<size_t>(mode)]; }

// Only the bonded spelling selects bonded mode, in every place.
Mode fromText(std::string_view text) { return text == "bond" ? Mode::kBond : Mode::kMain; }

}  // namespace

std::string_view commandSpelling(Mode mode) { return row(mode).command; }
Mode modeFromCommand(std::string_view text) { return fromText(text); }

std::string_view configSpelling(Mode mode) { return row(mode).config; }
Mode modeFromConfig(std::string_view text) { return fromText(text); }

std::string_view stateSpelling(Mode mode) { return row(mode).state; }
Mode modeFromState(std::string_view text) { return fromText(text); }

// Boost off outranks the rest: with 3 tunnels, (false, kBond) gives kOff and (true, kMain) gives
// kMain.
StatsMode statsMode(bool boost, Mode mode, size_t tunnels) {
  if (!boost) return StatsMode::kOff;
  if (mode == Mode::kMain) return StatsMode::kMain;
  return tunnels > 0 ? StatsMode::kBonded : StatsMode::kSpread;
}

std::string_view statsSpelling(StatsMode mode) { return kStats[static_cast<size_t>(mode)]; }

bool statsModeFromSpelling(std::string_view text, StatsMode* out) {
  for (size_t i = 0; i < kStats.size(); ++i) {
    if (kStats[i] == text) {
      *out = static_cast<StatsMode>(i);
      return true;
    }
  }
  return false;
}

}  // namespace lumacord::control
