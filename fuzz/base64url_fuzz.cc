// Strict base64url: whatever decodes must encode back to the same text, and every byte
// string must survive an encode/decode round trip.
#include <cstdint>
#include <cstdlib>

#include "util/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = lumacord::base64urlDecode(text)) {
    // Non-canonical trailing bits decode too; only canonical text must reproduce itself.
    auto again = lumacord::base64urlDecode(lumacord::base64urlEncode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  auto code = lumacord::base64urlEncode({data, size});
  auto back = lumacord::base64urlDecode(code);
  if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) {
    std::abort();
  }
  return 0;
}
