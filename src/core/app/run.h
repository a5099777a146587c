// The whole life of the lumacord-core process, behind a thin main().
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lumacord::core {

// Runs the core with the arguments after the program name. Returns the exit status for the
// paths that end early (version line, usage); otherwise the process ends inside, through the
// shutdown.
int runCore(std::span<const std::string_view> args);

// The settings directory when the "dir" option is empty: home/Library/Application
// Support/Lumacord, relative to the working directory when home is empty.
std::string defaultDataDir(std::string_view home);

// Creates dir and every missing parent with mode 0700. Failures are ignored: saving the
// settings then fails quietly.
void makeDataDir(const std::string& dir);

}  // namespace lumacord::core
