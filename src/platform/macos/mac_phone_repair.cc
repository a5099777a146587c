/*
 * Starts a cabled iPhone's network connection and waits for its link to appear. fixPhone collects
 * pairs of service and device from the service order, or from the hardware-port cache when that
 * yields none. It then runs one script for all pairs with administrator rights and polls the link
 * list, since the script's exit status does not tell whether the phone came up.
 */
#include "platform/macos/mac_phone_repair.h"

#include <algorithm>

#include "platform/macos/mac_privileged.h"
#include "util/strings.h"

namespace lumacord::platform {
namespace {

std::string_view trimChars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // Text made up only of trimmed characters ends here; past this point find_last_not_of is sure to
  // find a position.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

constexpr std::string_view kNoPhone =
    "Kein iPhone per Kabel gefunden. Bitte ein Datenkabel nutzen und am iPhone „Vertrauen“ "
    "tippen.";
constexpr std::string_view kNoInternet =
    "Der Mac hat das iPhone gestartet, aber das iPhone gibt noch kein Internet weiter. Am "
    "iPhone: entsperren, Hotspot-Seite offen lassen, „Zugriff für andere erlauben“ aus- und "
    "wieder einschalten – dann nochmal „iPhone verbinden“.";

}  // namespace

std::vector<ServicePair> parsePhoneServices(std::string_view output) {
  std::vector<ServicePair> out;
  std::string current;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trimAsciiSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.starts_with("(Hardware Port:")) {
      std::string port, device;
      // Without its outer brackets, "(Hardware Port: iPhone USB, Device: en5)" splits at the comma
      // into two key and value pieces, giving port "iPhone USB" and device "en5".
      std::string_view rest = trimChars(line, "()");
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        auto colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trimAsciiSpace(piece.substr(0, colon));
        auto value = trimAsciiSpace(piece.substr(colon + 1));
        if (key == "Hardware Port") port = value;
        if (key == "Device") device = value;
      }
      // The service name comes from an earlier line, so a hardware line before any service is
      // dropped, as is a phone port without a device.
      if (isPhonePort(port) && !current.empty() && !device.empty()) {
        out.push_back({current, device});
      }
    } else if (line.starts_with("(") && !line.starts_with("(Hardware")) {
      auto close = line.find(')');
      if (close != std::string_view::npos && close > 0) {
        std::string_view name = line.substr(close + 1);
        if (name.starts_with("*")) name.remove_prefix(1);
        current = trimAsciiSpace(name);
      }
    }
  }
  return out;
}

// phoneScript puts device names into shell text without quotes, so only ASCII-style names such as
// "en5" may pass; a space, a dash or a semicolon rejects the name.
bool isPlainDeviceName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string phoneScript(const std::vector<ServicePair>& pairs) {
  std::string s;
  for (const auto& [service, device] : pairs) {
    std::string q = shellQuote(service);
    // The quoted name serves as both the new service's name and its hardware port. That suits the
    // pairs from the port cache, whose service is really a port name. Where the service already
    // exists, a failure here is harmless, because ";" lets the next command run anyway.
    s += "/usr/sbin/networksetup -createnetworkservice " + q + " " + q + " >/dev/null 2>&1; ";
    s += "/usr/sbin/networksetup -setnetworkserviceenabled " + q + " on; ";
    s += "/usr/sbin/networksetup -setdhcp " + q + " >/dev/null 2>&1; ";
    s += "/sbin/ifconfig " + device + " up; ";
    s += "/usr/sbin/ipconfig set " + device + " DHCP; ";
  }
  // Makes the script report success even when one of its steps failed.
  return s + "exit 0";
}

std::vector<ServicePair> MacPhoneRepair::phoneServices() {
  auto r = d_.tools->run({"/usr/sbin/networksetup", {"-listnetworkserviceorder"}});
  if (!r || r->exitStatus != 0) return {};
  return parsePhoneServices(r->out);
}

RepairResult MacPhoneRepair::fixPhone() {
  auto pairs = phoneServices();
  // Filtering comes before the emptiness check, so a list holding only unusable names still leads
  // to the port cache.
  std::erase_if(pairs, [](const ServicePair& p) { return !isPlainDeviceName(p.device); });
  if (pairs.empty()) {
    for (const auto& [device, port] : d_.ports->get()) {
      if (isPhonePort(port) && isPlainDeviceName(device)) pairs.push_back({port, device});
    }
  }
  if (pairs.empty()) return {false, std::string(kNoPhone)};

  if (auto st = d_.privileged->runAdmin(phoneScript(pairs),
                                        "Lumacord möchte die iPhone-Verbindung starten.");
      !st) {
    return {false, "Konnte die iPhone-Verbindung nicht starten: " + st.error().text};
  }
  // Each look comes after a one-second wait, so the phone gets about 15 seconds. The first link
  // that matches a pair's device ends the wait and wakes the link manager.
  for (int look = 0; look < 15; ++look) {
    d_.clock->sleepFor(std::chrono::seconds(1));
    for (const auto& link : d_.listLinks()) {
      for (const auto& p : pairs) {
        if (link.name == p.device) {
          d_.wakeLinks();
          return {true, "iPhone verbunden! Es arbeitet jetzt mit."};
        }
      }
    }
  }
  return {false, std::string(kNoInternet)};
}

}  // namespace lumacord::platform
