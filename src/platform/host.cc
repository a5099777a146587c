/*
 * Maps the platform setting to a host and a host to its name, with the compile-time system as the
 * default.
 */
#include "platform/host.h"

#include <string>

#include "util/strings.h"

namespace lumacord::platform {

HostOs nativeHost() {
#ifdef __APPLE__
  return HostOs::kMacos;
#else
  return HostOs::kLinux;
#endif
}

Result<HostOs> chooseHost(std::string_view setting) {
  std::string value = toLowerAscii(trimAsciiSpace(setting));
  if (value.empty()) return nativeHost();
  if (value == "macos") return HostOs::kMacos;
  if (value == "linux") return HostOs::kLinux;
  // Quotes the setting as it was given, not the trimmed lower-case copy that was compared.
  return fail(std::string(kPlatformSetting) + ": unbekannter Wert \u201e" + std::string(setting) +
              "\u201c (erlaubt: macos, linux).");
}

std::string_view hostName(HostOs host) { return host == HostOs::kMacos ? "macos" : "linux"; }

}  // namespace lumacord::platform
