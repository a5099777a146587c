#include "platform/linux/linux_proxy_switch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/unavailable.h"
#include "util/file.h"
#include "util/json_out.h"
#include "util/strings.h"

namespace lumacord::platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 15s;
constexpr const char* kDconf = "/usr/bin/dconf";
constexpr const char* kGsettings = "/usr/bin/gsettings";
constexpr const char* kEnv = "/usr/bin/env";
const std::string kGnomeSchema = "org.gnome.system.proxy";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";
const std::string kKioFile = "kioslaverc";
const std::string kKioGroup = "Proxy Settings";
// kreadconfig prints its --default for an absent key; a key is absent only when two reads
// with different defaults both print their own default.
const std::string kAbsentA = "__lumacord_absent_a__";
const std::string kAbsentB = "__lumacord_absent_b__";

// Both GNOME stores hold the same settings: a record saved through one is restored through
// the other when its tool has gone (dconf-cli removed between two runs).
bool isGnome(std::string_view store) { return store == "gnome" || store == "gsettings"; }

// The two settings of a desktop's automatic proxy: the PAC URL and the mode that turns it on
// (written in this order, so the mode never points at a stale URL).
struct DesktopKeys {
  std::string store;
  std::string urlKey, modeKey;
  std::string modeOn, modeOff;
  std::string urlValue(std::string_view pacUrl) const {
    return isGnome(store) ? gvariantString(pacUrl) : std::string(pacUrl);
  }
  // The values read point at a PAC of this core (the URL's form differs per store only by
  // dconf's quotes, which the marker check ignores).
  bool pointsAtOurs(const std::optional<std::string>& url,
                    const std::optional<std::string>& mode) const {
    return mode == modeOn && url && url->find(kOwnPacMarker) != std::string::npos;
  }
};

// The KDE tools' paths for store "kde5" or "kde6".
std::string kdeTool(std::string_view store, std::string_view verb) {
  return "/usr/bin/k" + std::string(verb) + "config" + std::string(store.substr(3));
}

// Drops the one line feed a tool prints after a value.
std::string valueLine(std::string out) {
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// What a failed tool run says: its own words, else its exit status.
Error toolError(const std::string& path, const Result<ToolResult>& r) {
  if (!r) return Error{path + " konnte nicht laufen: " + r.error().text};
  auto said = trimAsciiSpace(r->combined);
  if (!said.empty()) return Error{std::string(said)};
  return Error{path + " endete mit Status " + std::to_string(r->exitStatus) + "."};
}

}  // namespace

Desktop detectDesktop(std::string_view xdg, std::string_view kdeVersion,
                      const std::function<bool(const char* path)>& executable) {
  auto can = [&](const char* path) {
    return executable ? executable(path) : ::access(path, X_OK) == 0;
  };
  static constexpr std::string_view kGnomeLike[] = {"GNOME",    "GNOME-Classic", "GNOME-Flashback",
                                                    "Unity",    "Budgie",        "X-Cinnamon",
                                                    "Cinnamon", "MATE",          "Pantheon"};
  while (true) {
    auto colon = xdg.find(':');
    std::string_view name = trimAsciiSpace(xdg.substr(0, colon));
    if (name == "KDE") {
      if (kdeVersion == "6") return Desktop::kKde6;
      if (kdeVersion == "5") return Desktop::kKde5;
      return can("/usr/bin/kwriteconfig6") ? Desktop::kKde6 : Desktop::kKde5;
    }
    for (auto g : kGnomeLike) {
      if (name == g) return Desktop::kGnome;
    }
    if (colon == std::string_view::npos) return Desktop::kUnknown;
    xdg.remove_prefix(colon + 1);
  }
}

Desktop desktopFromEnvironment() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v ? v : "");
  };
  return detectDesktop(env("XDG_CURRENT_DESKTOP"), env("KDE_SESSION_VERSION"));
}

std::string encodeSavedSettings(const std::vector<SavedSetting>& saved) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : saved) {
    nlohmann::ordered_json value = nullptr;
    if (s.value) value = *s.value;
    arr.push_back({{"store", s.store}, {"key", s.key}, {"value", value}});
  }
  return json::indented(arr).value_or("[]");
}

std::optional<std::vector<SavedSetting>> decodeSavedSettings(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<SavedSetting> out;
  for (const auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    auto store = e.find("store");
    auto key = e.find("key");
    auto value = e.find("value");
    if (store == e.end() || !store->is_string() || key == e.end() || !key->is_string()) {
      return std::nullopt;
    }
    if (value != e.end() && !value->is_null() && !value->is_string()) return std::nullopt;
    SavedSetting s{store->get<std::string>(), key->get<std::string>(), std::nullopt};
    if (value != e.end() && value->is_string()) s.value = value->get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

std::string gvariantString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

namespace {

std::optional<DesktopKeys> keysFor(std::string_view store) {
  if (store == "gnome") {
    return DesktopKeys{"gnome", "/system/proxy/autoconfig-url", "/system/proxy/mode", "'auto'",
                       "'none'"};
  }
  if (store == "gsettings")
    return DesktopKeys{"gsettings", "autoconfig-url", "mode", "'auto'", "'none'"};
  if (store == "kde5" || store == "kde6") {
    return DesktopKeys{std::string(store), "Proxy Config Script", "ProxyType", "2", "0"};
  }
  return std::nullopt;
}

// A dconf key of /system/proxy/ as gsettings names it in org.gnome.system.proxy.
std::string gsettingsKey(const std::string& dconfKey) {
  return dconfKey.substr(dconfKey.rfind('/') + 1);
}

}  // namespace

LinuxProxySwitch::LinuxProxySwitch(ToolRunner& tools, const std::string& dataDir, Desktop desktop,
                                   std::function<bool(const char* path)> executable)
    : tools_(tools),
      savedPath_(joinPath(dataDir, "proxy-vorher.json")),
      desktop_(desktop),
      executable_(std::move(executable)) {}

bool LinuxProxySwitch::installed(const char* path) const {
  return executable_ ? executable_(path) : ::access(path, X_OK) == 0;
}

std::string LinuxProxySwitch::currentStore() const {
  switch (desktop_) {
    case Desktop::kGnome:
      if (installed(kDconf)) return "gnome";
      return installed(kGsettings) ? "gsettings" : "";
    case Desktop::kKde5:
      return "kde5";
    case Desktop::kKde6:
      return "kde6";
    case Desktop::kUnknown:
      break;
  }
  return "";
}

bool LinuxProxySwitch::hasSavedProxy() const { return readFile(savedPath_).has_value(); }

bool LinuxProxySwitch::proxyActive() {
  std::lock_guard lock(mu_);
  return proxyOn_;
}

Result<std::optional<std::string>> LinuxProxySwitch::read(const std::string& store,
                                                          const std::string& key) {
  if (store == "gsettings") {
    auto r = tools_.run({kGsettings, {"get", kGnomeSchema, key}, std::nullopt, kToolTimeout});
    if (!r || r->exitStatus != 0) return fail(toolError(kGsettings, r));
    // The schema's default, as gsettings shows it without any stored value (its in-memory
    // backend holds none): a key showing it is taken for unset and reset on restore.
    auto d = tools_.run({kEnv,
                         {"GSETTINGS_BACKEND=memory", kGsettings, "get", kGnomeSchema, key},
                         std::nullopt,
                         kToolTimeout});
    if (!d || d->exitStatus != 0) return fail(toolError(kGsettings, d));
    if (r->out == d->out) return std::optional<std::string>();
    return std::optional<std::string>(valueLine(r->out));
  }
  if (store == "gnome" && !installed(kDconf)) return read("gsettings", gsettingsKey(key));
  if (store == "gnome") {
    auto r = tools_.run({kDconf, {"read", key}, std::nullopt, kToolTimeout});
    if (!r || r->exitStatus != 0) return fail(toolError(kDconf, r));
    std::string v = valueLine(r->out);
    if (v.empty()) return std::optional<std::string>();  // dconf prints nothing for unset
    return std::optional<std::string>(std::move(v));
  }
  std::string tool = kdeTool(store, "read");
  std::string seen[2];
  const std::string* defaults[2] = {&kAbsentA, &kAbsentB};
  for (int i = 0; i < 2; ++i) {
    auto r = tools_.run(
        {tool,
         {"--file", kKioFile, "--group", kKioGroup, "--key", key, "--default", *defaults[i]},
         std::nullopt,
         kToolTimeout});
    if (!r || r->exitStatus != 0) return fail(toolError(tool, r));
    seen[i] = valueLine(r->out);
    if (i == 0 && seen[0] != kAbsentA) return std::optional<std::string>(std::move(seen[0]));
  }
  if (seen[1] == kAbsentB) return std::optional<std::string>();
  return std::optional<std::string>(std::move(seen[0]));
}

Status LinuxProxySwitch::write(const std::string& store, const std::string& key,
                               const std::optional<std::string>& value) {
  if (store == "gnome" && !installed(kDconf)) return write("gsettings", gsettingsKey(key), value);
  ToolRequest req;
  req.timeout = kToolTimeout;
  if (store == "gsettings") {
    req.path = kGsettings;
    req.args = value ? std::vector<std::string>{"set", kGnomeSchema, key, *value}
                     : std::vector<std::string>{"reset", kGnomeSchema, key};
  } else if (store == "gnome") {
    req.path = kDconf;
    req.args = value ? std::vector<std::string>{"write", key, *value}
                     : std::vector<std::string>{"reset", key};
  } else {
    req.path = kdeTool(store, "write");
    req.args = {"--file", kKioFile, "--group", kKioGroup, "--key", key};
    if (value) {
      req.args.insert(req.args.end(), {"--", *value});  // a value may begin with '-'
    } else {
      req.args.push_back("--delete");
    }
  }
  auto r = tools_.run(req);
  if (!r || r->exitStatus != 0) return fail(toolError(req.path, r));
  return {};
}

void LinuxProxySwitch::notify(const std::string& store) {
  if (isGnome(store)) return;  // dconf tells its watchers itself
  // Running KIO applications re-read kioslaverc on this signal. Without a session bus there
  // is nobody to tell; applications started later read the file anyway.
  (void)tools_.run({kDbusSend,
                    {"--session", "--type=signal", "/KIO/Scheduler",
                     "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                    std::nullopt,
                    kToolTimeout});
}

Status LinuxProxySwitch::enableSystemProxy(const std::string& pacUrl) {
  std::lock_guard lock(mu_);
  auto keys = keysFor(currentStore());
  if (!keys) return fail(manualProxyText(pacUrl));  // names the PAC URL to set by hand
  // The settings from before the first switch are saved once per store: a file from an
  // earlier switch keeps its records, and a store it lacks (the user changed desktops in
  // between) is added, so that nothing of the user's is lost.
  std::vector<SavedSetting> saved;
  auto text = readFile(savedPath_);
  if (text) saved = decodeSavedSettings(*text).value_or(saved);
  auto sameSettings = [&](const std::string& store) {
    return store == keys->store || (isGnome(store) && isGnome(keys->store));
  };
  bool savedHere = std::any_of(saved.begin(), saved.end(),
                               [&](const SavedSetting& s) { return sameSettings(s.store); });
  if (!text || !savedHere) {
    auto url = read(keys->store, keys->urlKey);
    if (!url) return fail(url.error());
    auto mode = read(keys->store, keys->modeKey);
    if (!mode) return fail(mode.error());
    // Already ours (a run that ended without its file): nothing of the user's to restore.
    if (keys->pointsAtOurs(*url, *mode)) *url = *mode = std::nullopt;
    saved.push_back({keys->store, keys->urlKey, *url});
    saved.push_back({keys->store, keys->modeKey, *mode});
    if (auto st = writeFileAtomic(savedPath_, encodeSavedSettings(saved), 0600); !st) return st;
  }
  if (auto st = write(keys->store, keys->urlKey, keys->urlValue(pacUrl)); !st) return st;
  if (auto st = write(keys->store, keys->modeKey, keys->modeOn); !st) return st;
  notify(keys->store);
  proxyOn_ = true;
  return {};
}

Status LinuxProxySwitch::disableSystemProxy() {
  std::lock_guard lock(mu_);
  std::vector<SavedSetting> saved;
  if (auto text = readFile(savedPath_)) saved = decodeSavedSettings(*text).value_or(saved);
  std::vector<std::string> touched;  // stores written, each notified once
  auto touch = [&](const std::string& store) {
    if (std::find(touched.begin(), touched.end(), store) == touched.end()) {
      touched.push_back(store);
    }
  };
  for (const auto& s : saved) {
    if (!keysFor(s.store)) continue;  // a store this build does not know: nothing to run
    if (auto st = write(s.store, s.key, s.value); !st) return st;
    touch(s.store);
  }
  // The current desktop's setting, when nothing was saved for it, is switched off if it still
  // points at our PAC (a run that switched without its file); one pointing elsewhere stays.
  auto keys = keysFor(currentStore());
  bool restored = keys && std::any_of(touched.begin(), touched.end(), [&](const std::string& s) {
                    return s == keys->store || (isGnome(s) && isGnome(keys->store));
                  });
  if (keys && !restored) {
    auto url = read(keys->store, keys->urlKey);
    auto mode = read(keys->store, keys->modeKey);
    if (url && mode && keys->pointsAtOurs(*url, *mode)) {
      if (auto st = write(keys->store, keys->modeKey, keys->modeOff); !st) return st;
      touch(keys->store);
    }
  }
  for (const auto& store : touched) notify(store);
  std::remove(savedPath_.c_str());
  proxyOn_ = false;
  return {};
}

}  // namespace lumacord::platform
