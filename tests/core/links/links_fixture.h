// Helpers shared by the link tests: recorded macOS outputs and synthetic interfaces.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/iface_fixture.h"

namespace lumacord::core {

// The text of a recorded output under tests/core/links/fixtures/.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LUMACORD_SOURCE_DIR) + "/tests/core/links/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using platform::iface;

}  // namespace lumacord::core
