#include "core/app/command_loop.h"

#include <memory>
#include <string_view>
#include <system_error>

#include "control/command.h"
#include "core/app/line_reader.h"
#include "util/task.h"

namespace lumacord::core {

void runCommandLoop(int fd, const control::Dispatcher& commands) {
  LineReader reader(fd);
  std::string_view line;
  while (reader.next(&line) == LineReader::Status::kLine) {
    auto read = control::readCommandLine(line);
    if (!read) continue;
    auto cmd = std::make_shared<const control::Command>(std::move(*read));
    try {
      startTask("command", [&commands, cmd] { commands.dispatch(*cmd); });
    } catch (const std::system_error&) {
      // No thread to be had (a flood of commands): run this one here rather than lose it
      // or end the process without "bye".
      commands.dispatch(*cmd);
    }
  }
}

}  // namespace lumacord::core
