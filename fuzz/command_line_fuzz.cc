// Control-channel command lines: any bytes decode to a command object or to nothing, and the
// argument readers never fail on what decoding produced.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/app/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = lumacord::core::decodeCommand(line);
  if (!cmd) return 0;
  if (!cmd->is_object()) std::abort();
  for (const char* key : {"cmd", "mode", "name", "token", "pick", "code"}) {
    auto text = lumacord::core::textArg(*cmd, key);
    if (lumacord::core::trimSpace(text) != text) std::abort();  // arguments come trimmed
  }
  (void)lumacord::core::flagArg(*cmd, "on");
  return 0;
}
