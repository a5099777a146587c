// Spread mode: new connections dialled directly over one link chosen by weight, for when no
// tunnel is up.
#pragma once

#include <memory>
#include <string_view>

#include "net/conn.h"

namespace lumacord::core {

// Carries conn to target over one active link other than `excluded`, or returns false
// without touching conn. Spread mode is not built yet: until it is, this seam carries
// nothing, and route choice goes on with its next path.
inline bool spreadRouteExcept(std::string_view /*target*/, std::unique_ptr<net::Conn>& /*conn*/,
                              std::string_view /*excluded*/) {
  return false;
}

}  // namespace lumacord::core
