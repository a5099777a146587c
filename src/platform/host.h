// Which system's tools the core uses for its platform duties (links and their labels,
// counters, default route, system proxy, secrets, privileged actions, repairs).
#pragma once

#include <string_view>

#include "util/error.h"

namespace lumacord::platform {

enum class HostOs {
  kMacos,  // networksetup, netstat, route, osascript, security at their fixed paths
  kLinux,  // sysfs, /proc/net/dev, netlink, the desktop's settings, Secret Service, NetworkManager
};

// The system this program was built for.
HostOs nativeHost();

// The setting that overrides it.
inline constexpr const char* kPlatformSetting = "LUMACORD_PLATFORM";

// The host for a value of LUMACORD_PLATFORM: empty means nativeHost(); "macos" and "linux"
// (in any case) choose that system's tools on any host. Any other value is an error with a
// German text naming the allowed values.
[[nodiscard]] Result<HostOs> chooseHost(std::string_view setting);

// "macos" or "linux".
std::string_view hostName(HostOs host);

}  // namespace lumacord::platform
