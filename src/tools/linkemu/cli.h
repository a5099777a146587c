// lumacord-linkemu's command line and control channel.
//
//   lumacord-linkemu -to HOST:PORT -link LINK [-link LINK...] [-at TIME:LINK:ACTION...]
//                    [-report PERIOD]
//
// On start it prints "listen NAME ADDRESS" per link, then "ready". Control lines on standard
// input: "lost NAME", "blackhole NAME", "pause NAME DURATION", "restore NAME" (answered
// "ok ACTION NAME" or "error TEXT"), "stats" (one "stats NAME down=B up=B conns=N
// accepted=N" per link, then "ok stats"), "quit". The end of input ends the program too.
// Scheduled actions and a flapping link's changes print "event MS NAME ACTION" when applied;
// -report prints "report MS NAME DOWN UP" per link every period (MS: milliseconds since the
// start; DOWN, UP: bytes delivered so far).
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/linkemu/emulator.h"

namespace lumacord::linkemu {

struct CliOptions {
  EmulatorOptions emu;
  std::chrono::nanoseconds report{0};  // zero: no reports
  bool help = false;
};

extern const std::string_view kUsage;

// Options with one or two dashes, each value after "=" or as the next argument.
[[nodiscard]] Result<CliOptions> parseCommandLine(std::span<const std::string_view> args);

// Carries out one control line; returns the lines to answer. Sets *quit for "quit".
std::vector<std::string> handleControlLine(LinkEmulator& emu, std::string_view line, bool* quit);

// The "report" lines of one moment.
std::vector<std::string> reportLines(const LinkEmulator& emu, SteadyTime now);

// The program: runs until "quit" or the end of standard input. Returns the exit status.
int linkEmuMain(std::span<const std::string_view> args);

}  // namespace lumacord::linkemu
