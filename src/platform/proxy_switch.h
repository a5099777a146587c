// The system proxy switch's duty: point the system's automatic proxy configuration at our PAC
// file and put back exactly what was there before, surviving a crash through a saved file.
// One implementation per system (macos/mac_proxy_switch.h: macOS's network
// services; linux/linux_proxy_switch.h: the desktop's settings).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::platform {

// A PAC URL containing this is one of ours (ports 18765 to 18784 all begin with 187).
inline constexpr std::string_view kOwnPacMarker = "127.0.0.1:187";

class ProxySwitch {
 public:
  virtual ~ProxySwitch() = default;
  // Settings saved by an earlier switch wait to be restored (also after a crash).
  virtual bool hasSavedProxy() const = 0;
  // This process switched the proxy on and has not switched it back. Callers holding cfgMu
  // may call it (lock order: cfgMu before the switch's own lock).
  virtual bool proxyActive() = 0;
  // Points the system at pacUrl, saving the earlier settings first (once). On failure the
  // error text is German and tells the user what to do.
  [[nodiscard]] virtual Status enableSystemProxy(const std::string& pacUrl) = 0;
  // Restores the saved settings exactly and removes the saved file; switches off whatever
  // still points at our PAC file.
  [[nodiscard]] virtual Status disableSystemProxy() = 0;
};

}  // namespace lumacord::platform
