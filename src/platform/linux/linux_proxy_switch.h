// The system proxy switch on a Linux desktop: points the desktop's automatic proxy setting
// at our PAC file and later puts back exactly what was there, surviving a crash through
// "proxy-vorher.json". GNOME and its relatives keep the setting in dconf
// (org.gnome.system.proxy), written with dconf-cli where it is installed and with gsettings
// (which every GNOME has) where it is not; KDE Plasma 5 and 6 keep it in kioslaverc.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_switch.h"
#include "platform/tool_runner.h"
#include "util/error.h"

namespace lumacord::platform {

enum class Desktop {
  kUnknown,  // no known way to set its proxy: switching on fails and changes nothing
  kGnome,    // dconf, /system/proxy/
  kKde5,     // kioslaverc through kwriteconfig5 / kreadconfig5
  kKde6,     // kioslaverc through kwriteconfig6 / kreadconfig6
};

// The desktop named by XDG_CURRENT_DESKTOP (a colon-separated list, first known entry wins).
// Plasma's version comes from KDE_SESSION_VERSION; without it, kwriteconfig6 when
// `executable` says it is there, else kwriteconfig5.
Desktop detectDesktop(std::string_view xdgCurrentDesktop, std::string_view kdeSessionVersion,
                      const std::function<bool(const char* path)>& executable = nullptr);
// detectDesktop with this process's environment.
Desktop desktopFromEnvironment();

// One setting as it was before the switch. `store` names the tool that keeps it ("gnome":
// dconf, keys such as /system/proxy/mode; "gsettings": the same settings through gsettings,
// keys of org.gnome.system.proxy such as mode; "kde5", "kde6": kioslaverc's [Proxy Settings]
// through kwriteconfig5/6); `value` is the setting's text as that tool reads and writes it
// (GVariant text such as 'auto' for both GNOME stores), none when the key was not set at all
// (gsettings cannot tell unset from set to the default, so there a default counts as unset).
struct SavedSetting {
  std::string store;
  std::string key;
  std::optional<std::string> value;
  bool operator==(const SavedSetting&) const = default;
};

// The file form (an array of {"store", "key", "value"}, value null for an unset key), and
// back (nullopt for a file that does not decode).
std::string encodeSavedSettings(const std::vector<SavedSetting>& saved);
std::optional<std::vector<SavedSetting>> decodeSavedSettings(std::string_view text);

// A GVariant string literal for dconf: single quotes, with \ and ' escaped.
std::string gvariantString(std::string_view text);

class LinuxProxySwitch final : public ProxySwitch {
 public:
  // runner must outlive this object. `executable` says whether a tool is installed (default:
  // access(X_OK)); GNOME's settings go through dconf-cli when it is, else through gsettings.
  LinuxProxySwitch(ToolRunner& tools, const std::string& dataDir, Desktop desktop,
                   std::function<bool(const char* path)> executable = nullptr);

  bool hasSavedProxy() const override;
  // This process switched the proxy on and has not switched it back. Takes proxyMu; callers
  // holding cfgMu may call it (lock order: cfgMu before proxyMu).
  bool proxyActive() override;

  // Switches the desktop's automatic proxy to pacUrl, saving the earlier settings first
  // (once per store: saved records are kept as they are). Errors: manualProxyText (nothing
  // changed), a tool's failure to read (nothing changed), the file system's, or a tool's failure to
  // write (the saved file stays for the restore).
  [[nodiscard]] Status enableSystemProxy(const std::string& pacUrl) override;
  // Restores every saved setting exactly (an unset key is unset again), switches off a
  // setting of the current desktop that still points at our PAC without being saved, and
  // removes the saved file. On a tool's failure the file and the flag stay.
  [[nodiscard]] Status disableSystemProxy() override;

 private:
  Result<std::optional<std::string>> read(const std::string& store, const std::string& key);
  Status write(const std::string& store, const std::string& key,
               const std::optional<std::string>& value);
  void notify(const std::string& store);
  // The store that keeps the current desktop's setting now ("" when none can).
  std::string currentStore() const;
  bool installed(const char* path) const;

  ToolRunner& tools_;
  const std::string savedPath_;
  const Desktop desktop_;
  const std::function<bool(const char* path)> executable_;

  // proxyMu: held for a whole switch and for reading proxyOn_. Never held while cfgMu is
  // taken.
  std::mutex mu_;
  bool proxyOn_ = false;  // guarded by mu_
};

}  // namespace lumacord::platform
