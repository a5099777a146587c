// The system proxy switch's duty: point the system's automatic proxy configuration at our PAC
// file and put back exactly what was there before, surviving a crash through a saved file.
// One implementation per system (system_proxy.h: macOS's network services).
#pragma once

#include <string>

#include "util/error.h"

namespace lumacord::core {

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

}  // namespace lumacord::core
