// The link mode and its spellings. Each place that writes the mode has its own spelling, kept
// exactly as the front end, stored files and tests know it; this is the one mapping.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumacord::control {

// Main-link mode (traffic over the primary link) or bonded mode (over the relay's tunnels).
enum class Mode { kMain, kBond };

// The "mode" command's member: "main" or "bond". Any text but "bond" reads as main.
std::string_view commandSpelling(Mode mode);
Mode modeFromCommand(std::string_view text);

// config.json's "mode": "bond", or "" for main (the member is then not written). Any text but
// "bond" reads as main.
std::string_view configSpelling(Mode mode);
Mode modeFromConfig(std::string_view text);

// The state event's "pmode": "main" or "bond". Any text but "bond" reads as main.
std::string_view stateSpelling(Mode mode);
Mode modeFromState(std::string_view text);

// What the statistics report as "mode": the mode together with the boost switch and the
// tunnels that carry it.
enum class StatsMode { kOff, kMain, kBonded, kSpread };

// "off" (boost off), "main" (main-link mode), "bonded" (at least one tunnel) or "spread"
// (bonded mode without a tunnel: connections spread over the links).
StatsMode statsMode(bool boost, Mode mode, size_t tunnels);
std::string_view statsSpelling(StatsMode mode);
// The stats mode spelled `text`; false (and *out unchanged) when `text` is no such spelling.
bool statsModeFromSpelling(std::string_view text, StatsMode* out);

}  // namespace lumacord::control
