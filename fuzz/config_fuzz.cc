// config.json: any file content decodes without failing, and whatever was decoded survives
// a save and a reload unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/config.h"

namespace {

bool sameServer(const std::shared_ptr<const lumacord::core::ServerCfg>& a,
                const std::shared_ptr<const lumacord::core::ServerCfg>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lumacord::core::Config;
  Config cfg;
  lumacord::core::decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size), cfg);
  auto text = lumacord::core::encodeConfig(cfg);
  if (!text) return 0;  // a number JSON cannot carry
  Config again;
  lumacord::core::decodeConfig(*text, again);
  if (again.boost != cfg.boost || again.off != cfg.off || again.perLink != cfg.perLink ||
      again.mode != cfg.mode || again.primary != cfg.primary || again.launched != cfg.launched ||
      !sameServer(again.server, cfg.server) || !sameServer(again.pending, cfg.pending)) {
    std::abort();
  }
  return 0;
}
