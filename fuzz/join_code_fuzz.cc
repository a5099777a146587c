// Join codes: any text decodes to a valid code or to nothing, and a decoded code encodes to
// a text that decodes to the same code.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/join_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto code = lumacord::decodeJoinCode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!code) return 0;
  if (code->host.empty() || code->key.size() != 64 || code->pin.size() != 64) std::abort();
  auto again = lumacord::decodeJoinCode(lumacord::encodeJoinCode(*code));
  if (!again || again->host != code->host || again->port != code->port || again->key != code->key ||
      again->pin != code->pin) {
    std::abort();
  }
  return 0;
}
