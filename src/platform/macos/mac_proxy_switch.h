// The system proxy switch: points every enabled macOS network service at our PAC file and
// puts back what each had before, surviving a crash through "proxy-vorher.json".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/mac_privileged.h"
#include "platform/proxy_switch.h"
#include "platform/tool_runner.h"

namespace lumacord::platform {

// One service's automatic proxy setting before the switch.
struct SavedProxy {
  std::string service;
  std::string url;  // empty when it had none
  bool enabled = false;
  bool operator==(const SavedProxy&) const = default;
};

struct AutoProxy {
  std::string url;  // empty for "(null)"
  bool enabled = false;
};

// Parsers of networksetup's answers.
std::vector<std::string> parseServices(std::string_view listAllNetworkServices);
AutoProxy parseAutoProxy(std::string_view getAutoProxyUrl);

// The file form of saved settings, and back (nullopt for a file that does not decode).
std::string encodeSavedProxies(const std::vector<SavedProxy>& saved);
std::optional<std::vector<SavedProxy>> decodeSavedProxies(std::string_view text);

// macOS: every enabled network service through networksetup.
class MacProxySwitch final : public ProxySwitch {
 public:
  MacProxySwitch(ToolRunner& tools, PrivilegedActions& privileged, const std::string& dataDir);

  // The enabled network services, in macOS's order.
  std::vector<std::string> services();
  AutoProxy getAuto(const std::string& service);
  bool hasSavedProxy() const override;
  // This process switched the proxy on and has not switched it back. Takes proxyMu; callers
  // holding cfgMu may call it (lock order: cfgMu before proxyMu).
  bool proxyActive() override;

  // Switches every enabled service to pacUrl, saving the earlier settings first (once).
  // Errors: "Keine Netzwerkdienste gefunden.", the file system's, or runScript's.
  [[nodiscard]] Status enableSystemProxy(const std::string& pacUrl) override;
  // Restores the saved settings and switches off services still pointing at our PAC.
  [[nodiscard]] Status disableSystemProxy() override;

 private:
  ToolRunner& tools_;
  PrivilegedActions& privileged_;
  const std::string savedPath_;

  // proxyMu: held for a whole switch, the administrator dialog included, and for reading
  // proxyOn_. Never held while cfgMu is taken.
  std::mutex mu_;
  bool proxyOn_ = false;  // guarded by mu_
};

}  // namespace lumacord::platform
