/*
 * Supplies the macOS side of the shared interface scan: the internal interface names, the German
 * labels and the port map. A scan fetches the ports first, then hands them to scanInterfaces
 * together with the interface list and the rules.
 */
#include "platform/macos/mac_link_scanner.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "util/strings.h"

namespace lumacord::platform {
namespace {

bool containsAny(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

constexpr std::array<std::string_view, 11> kMacInternal = {
    "lo", "utun", "awdl", "llw", "bridge", "gif", "stf", "vmnet", "vboxnet", "ipsec", "feth"};

}  // namespace

std::string macPortLabel(std::string_view port, std::string_view ifName) {
  std::string p = toLowerAscii(port);
  // The order of the tests matters: "wlan" also contains "lan", and "iphone usb" contains "usb",
  // so both would end up as "LAN-Kabel" if that test came earlier.
  if (containsAny(p, {"wi-fi", "wlan", "airport"})) return "WLAN";
  if (containsAny(p, {"iphone", "telefon"})) return "iPhone (USB)";
  if (containsAny(p, {"ipad"})) return "iPad (USB)";
  if (containsAny(p, {"bluetooth"})) return "Bluetooth";
  if (containsAny(p, {"ethernet", "lan", "thunderbolt", "usb"})) return "LAN-Kabel";
  if (!port.empty()) return std::string(port);
  return std::string(ifName);
}

const ScanRules& macScanRules() {
  // Static because the function returns a reference, which must stay valid after the call.
  static constexpr ScanRules kRules{kMacInternal, &macPortLabel};
  return kRules;
}

ScanResult MacLinkScanner::scan() {
  PortMap ports = ports_.get();
  return scanInterfaces(listOrEmpty(interfaces_), ports, macScanRules());
}

}  // namespace lumacord::platform
