/*
 * Checks the text forms of the modes in both directions, and the statistics mode computed from the
 * boost switch, the mode and the tunnel count. The three mode readers turn unknown text into
 * kMain, while statsModeFromSpelling reports failure instead.
 */
#include "control/mode.h"

#include <gtest/gtest.h>

#include <string>

namespace lumacord::control {
namespace {

// Each place's spelling of each mode, as the front end, config.json and tests know them.
TEST(Mode, SpellingsRoundTrip) {
  struct Case {
    Mode mode;
    std::string_view command, config, state;
  };
  // The config spells main as empty text, so modeFromConfig("") is a regular reading there and not
  // a fallback.
  const Case cases[] = {
      {Mode::kMain, "main", "", "main"},
      {Mode::kBond, "bond", "bond", "bond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(commandSpelling(c.mode), c.command);
    EXPECT_EQ(modeFromCommand(c.command), c.mode);
    EXPECT_EQ(configSpelling(c.mode), c.config);
    EXPECT_EQ(modeFromConfig(c.config), c.mode);
    EXPECT_EQ(stateSpelling(c.mode), c.state);
    EXPECT_EQ(modeFromState(c.state), c.mode);
  }
}

// Only the exact bonded spelling selects bonded mode; anything else is main.
TEST(Mode, OtherTextsReadAsMain) {
  for (std::string_view text : {"", "Bond", " bond", "bonded", "spread", "off", "x"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(modeFromCommand(text), Mode::kMain);
    EXPECT_EQ(modeFromConfig(text), Mode::kMain);
    EXPECT_EQ(modeFromState(text), Mode::kMain);
  }
}

TEST(StatsMode, FromBoostModeAndTunnels) {
  struct Case {
    bool boost;
    Mode mode;
    size_t tunnels;
    std::string_view want;
  };
  // Boost off outranks the rest: bond with 3 tunnels is still "off". With boost on, main ignores
  // its 3 tunnels, and bond depends on them: 1 gives "bonded", 0 gives "spread".
  const Case cases[] = {
      {false, Mode::kBond, 3, "off"},   {false, Mode::kMain, 0, "off"},
      {true, Mode::kMain, 3, "main"},   {true, Mode::kBond, 1, "bonded"},
      {true, Mode::kBond, 0, "spread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    StatsMode m = statsMode(c.boost, c.mode, c.tunnels);
    EXPECT_EQ(statsSpelling(m), c.want);
    StatsMode back = StatsMode::kOff;
    ASSERT_TRUE(statsModeFromSpelling(c.want, &back));
    EXPECT_EQ(back, m);
  }
  // "bond" is a mode's spelling, not a statistics one ("bonded"), and a failed read must leave the
  // output as it was.
  StatsMode unchanged = StatsMode::kSpread;
  EXPECT_FALSE(statsModeFromSpelling("bond", &unchanged));
  EXPECT_EQ(unchanged, StatsMode::kSpread);
}

}  // namespace
}  // namespace lumacord::control
