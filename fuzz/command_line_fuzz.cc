// Control-channel command lines: any bytes read as a command of the table or as nothing, the
// member readers never fail on what was read, and the front end's check of the same bytes
// never accepts a command the core would not read as the same one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace control = lumacord::control;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = control::readCommandLine(line);
  if (cmd) {
    if (control::findCommand(cmd->name()) != &cmd->def()) std::abort();
    for (const char* key : {"cmd", "mode", "name", "token", "pick", "code"}) {
      const std::string& text = cmd->text(key);
      if (control::trimSpace(text) != text) std::abort();  // arguments come trimmed
    }
    (void)cmd->flag("on");
  }
  auto checked = control::checkCommand(line);
  if (checked) {
    if (!cmd || cmd->id() != checked->id()) std::abort();
    if (!control::encodeCommand(*checked)) std::abort();
  }
  return 0;
}
