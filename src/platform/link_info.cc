/*
 * Searches a lower-cased copy of the port name for either device word.
 */
#include "platform/link_info.h"

#include "util/strings.h"

namespace lumacord::platform {

bool isPhonePort(std::string_view port) {
  std::string p = toLowerAscii(port);
  return p.find("iphone") != std::string::npos || p.find("ipad") != std::string::npos;
}

}  // namespace lumacord::platform
