/*
 * Switches the automatic proxy of the macOS network services and undoes it again. Switching on
 * records each service's present setting in a file, then runs one script for all services;
 * switching off builds its script from that file and from a fresh look at the services. The file
 * outlives the process, so a later run can restore what an earlier one changed. One mutex covers
 * each switch from the first query to the last state change.
 */
#include "platform/macos/mac_proxy_switch.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/file.h"
#include "util/json_out.h"
#include "util/lines.h"
#include "util/strings.h"

namespace lumacord::platform {
namespace {

const std::string kSetUrl = "/usr/sbin/networksetup -setautoproxyurl ";
const std::string kSetState = "/usr/sbin/networksetup -setautoproxystate ";

}  // namespace

std::vector<std::string> parseServices(std::string_view text) {
  std::vector<std::string> out;
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    // The first line is networksetup's explanation of the asterisk, not a service, so it is
    // dropped whatever it says.
    if (header) {
      header = false;
      return;
    }
    auto t = trimAsciiSpace(line);
    // An asterisk at the start of the line marks a disabled service.
    if (t.empty() || line.starts_with("*")) return;
    out.emplace_back(t);
  });
  return out;
}

AutoProxy parseAutoProxy(std::string_view text) {
  AutoProxy a;
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("URL:")) {
      auto url = trimAsciiSpace(line.substr(4));
      a.url = url == "(null)" ? "" : std::string(url);
    } else if (line.starts_with("Enabled:")) {
      a.enabled = line.find("Yes") != std::string_view::npos;
    }
  });
  return a;
}

std::string encodeSavedProxies(const std::vector<SavedProxy>& saved) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : saved) {
    arr.push_back({{"service", s.service}, {"url", s.url}, {"enabled", s.enabled}});
  }
  return json::indented(arr).value_or("[]");
}

std::optional<std::vector<SavedProxy>> decodeSavedProxies(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into nullopt.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<SavedProxy> out;
  for (const auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    SavedProxy s;
    // A missing or null field keeps the default of SavedProxy; a field of the wrong type rejects
    // the whole file.
    auto str = [&](const char* k, std::string& v) {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      v = it->get<std::string>();
      return true;
    };
    auto it = e.find("enabled");
    if (it != e.end() && !it->is_null() && !it->is_boolean()) return std::nullopt;
    if (it != e.end() && it->is_boolean()) s.enabled = it->get<bool>();
    if (!str("service", s.service) || !str("url", s.url)) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

MacProxySwitch::MacProxySwitch(ToolRunner& tools, PrivilegedActions& privileged,
                               const std::string& dataDir)
    : tools_(tools), privileged_(privileged), savedPath_(joinPath(dataDir, "proxy-vorher.json")) {}

std::vector<std::string> MacProxySwitch::services() {
  auto r = tools_.run({"/usr/sbin/networksetup", {"-listallnetworkservices"}});
  // A failed run looks the same as a Mac without services, which enableSystemProxy reports as an
  // error.
  if (!r || r->exitStatus != 0) return {};
  return parseServices(r->out);
}

AutoProxy MacProxySwitch::getAuto(const std::string& service) {
  auto r = tools_.run({"/usr/sbin/networksetup", {"-getautoproxyurl", service}});
  if (!r || r->exitStatus != 0) return {};
  return parseAutoProxy(r->out);
}

// Takes no lock, because enableSystemProxy calls it while holding mu_, which is not recursive. A
// readable file is enough; its content is not checked.
bool MacProxySwitch::hasSavedProxy() const { return readFile(savedPath_).has_value(); }

bool MacProxySwitch::proxyActive() {
  std::lock_guard lock(mu_);
  return proxyOn_;
}

Status MacProxySwitch::enableSystemProxy(const std::string& pacUrl) {
  std::lock_guard lock(mu_);
  auto list = services();
  if (list.empty()) return fail("Keine Netzwerkdienste gefunden.");
  // An existing file holds the settings from before the first switch. Saving again while our PAC
  // is set would replace them with empty entries.
  if (!hasSavedProxy()) {
    std::vector<SavedProxy> saved;
    for (const auto& s : list) {
      AutoProxy a = getAuto(s);
      if (a.url.find(kOwnPacMarker) != std::string::npos) a = {};  // ours: nothing to restore
      saved.push_back({s, a.url, a.enabled});
    }
    // Written before any setting changes, so that a crash during the script still leaves something
    // to restore from.
    if (auto st = writeFileAtomic(savedPath_, encodeSavedProxies(saved), 0600); !st) return st;
  }
  std::string script;
  for (const auto& s : list) {
    script += kSetUrl + shellQuote(s) + " " + shellQuote(pacUrl) + "; ";
    script += kSetState + shellQuote(s) + " on; ";
  }
  if (auto st = privileged_.runScript(script); !st) return st;
  proxyOn_ = true;
  return {};
}

Status MacProxySwitch::disableSystemProxy() {
  std::lock_guard lock(mu_);
  std::vector<SavedProxy> saved;
  // A missing or undecodable file leaves the list empty; the loop over the current services then
  // does all the work.
  if (auto text = readFile(savedPath_)) saved = decodeSavedProxies(*text).value_or(saved);
  std::vector<std::string> handled;
  std::string script;
  for (const auto& s : saved) {
    handled.push_back(s.service);
    // Setting the URL also enables it in networksetup, so no separate "on" command follows.
    if (s.enabled && !s.url.empty()) {
      script += kSetUrl + shellQuote(s.service) + " " + shellQuote(s.url) + "; ";
    } else {
      script += kSetState + shellQuote(s.service) + " off; ";
    }
  }
  // Catches services that were not saved, such as one added after the switch. They are touched
  // only while enabled and pointing at our PAC, so a PAC set by someone else stays.
  for (const auto& s : services()) {
    if (std::find(handled.begin(), handled.end(), s) != handled.end()) continue;
    AutoProxy a = getAuto(s);
    if (a.enabled && a.url.find(kOwnPacMarker) != std::string::npos) {
      script += kSetState + shellQuote(s) + " off; ";
    }
  }
  // With nothing to change, no script runs and no password dialog can appear.
  if (!script.empty()) {
    // Returning here keeps the saved file and proxyOn_, so a cancelled or failed restore can be
    // tried again.
    if (auto st = privileged_.runScript(script); !st) return st;
  }
  std::remove(savedPath_.c_str());
  proxyOn_ = false;
  return {};
}

}  // namespace lumacord::platform
