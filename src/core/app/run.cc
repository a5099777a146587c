/*
 * Takes the process from its arguments to its end. Usage, argument errors and the version line are
 * answered first, before a host is chosen or a directory made. Then the host is determined, the
 * data directory created and a CoreSetup filled, from which the Core is built. Once it has
 * started, the calling thread runs the command loop on standard input, and the shutdown follows
 * when that loop returns.
 */
#include "core/app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "core/app/command_loop.h"
#include "core/app/core.h"
#include "core/app/flags.h"
#include "core/state/state_event.h"
#include "platform/host.h"
#include "util/file.h"

namespace lumacord::core {
namespace {

void writeAll(int fd, std::string_view text) { EventWriter::fdSink(fd)(text); }

}  // namespace

std::string defaultDataDir(std::string_view home) {
  return joinPath(joinPath(joinPath(home, "Library"), "Application Support"), "Lumacord");
}

// The search starts at index 1 to pass over a leading "/": "/a/b" makes "/a", then "/a/b". Results
// are not checked, so directories that already exist do not stop the walk.
void makeDataDir(const std::string& dir) {
  // Every prefix ending before a "/" is a parent; the directory itself comes last.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
}

int runCore(std::span<const std::string_view> args) {
  FlagParse parsed = parseFlags(args);
  switch (parsed.outcome) {
    case FlagParse::Outcome::kHelp:
      writeAll(STDERR_FILENO, usageText());
      return 0;
    case FlagParse::Outcome::kBad:
      writeAll(STDERR_FILENO, parsed.error + "\n" + usageText());
      return 2;
    case FlagParse::Outcome::kRun:
      break;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    writeAll(STDOUT_FILENO, std::string("Lumacord Kern ") + kVersion + "\n");
    return 0;
  }

  CoreSetup setup;
  const char* platformSetting = std::getenv(platform::kPlatformSetting);
  // getenv gives null for an unset variable; it is passed on as an empty setting.
  auto host = platform::chooseHost(platformSetting ? platformSetting : "");
  if (!host) {
    // As a failed proxy start: the front end learns only why the core cannot run.
    EventWriter(EventWriter::fdSink(STDOUT_FILENO))
        .emitLast(nlohmann::json{{"ev", control::ev::kFatal}, {"msg", host.error().text}});
    return 1;
  }
  setup.host = *host;
  if (flags.dir.empty()) {
    const char* home = std::getenv("HOME");
    setup.start.dataDir = defaultDataDir(home ? home : "");
  } else {
    setup.start.dataDir = flags.dir;
  }
  makeDataDir(setup.start.dataDir);
  setup.start.testLinks = parseNameMap(flags.testLinks);
  setup.start.testDirect = parseNameMap(flags.testDirect);
  setup.portOption = flags.port;
  setup.out = EventWriter::fdSink(STDOUT_FILENO);
  setup.handleSignals = true;

  // Never destroyed: detached tasks refer to it until the process ends.
  auto* core = new Core(std::move(setup));
  core->startUp();
  runCommandLoop(STDIN_FILENO, core->commands());
  // No return follows, so shutdown must end the process itself: running off the end of a function
  // that returns a value is undefined behaviour.
  core->shutdown();
}

}  // namespace lumacord::core
