/*
 * Decides which interfaces count as links and gives each a distinct display label. scanInterfaces
 * walks the table once, gathers each interface's addresses, then either rejects it with a reason
 * or labels it through the given ScanRules. Every interface leaves a diagnosis, while only
 * accepted ones also become links. The rule sets supply the name prefixes to reject and the
 * labelling function, so the walk itself is the same for both systems.
 */
#include "core/links/scan.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace lumacord::core {
namespace {

bool containsAny(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

constexpr std::array<std::string_view, 11> kMacInternal = {
    "lo", "utun", "awdl", "llw", "bridge", "gif", "stf", "vmnet", "vboxnet", "ipsec", "feth"};

// Loopback, containers, virtual machines, VPNs and tunnels. "br-" (not "br"): a bridge such
// as br0 often carries the host's own uplink.
constexpr std::array<std::string_view, 26> kLinuxInternal = {
    "lo",    "docker",  "br-",   "virbr", "veth",   "tun", "tap",     "wg",   "vnet",
    "vmnet", "vboxnet", "lxcbr", "lxdbr", "podman", "cni", "flannel", "cali", "tailscale",
    "zt",    "dummy",   "ifb",   "sit",   "ip6tnl", "gre", "nlmon",   "ipsec"};

bool isInternal(const platform::Interface& i, const ScanRules& rules) {
  // Prefixes match from the start of the name, so "lo" also covers "lo0". The loopback flag
  // catches such an interface under any name.
  return i.loopback || std::any_of(rules.internalPrefixes.begin(), rules.internalPrefixes.end(),
                                   [&](std::string_view p) { return i.name.starts_with(p); });
}

std::string linuxLabel(std::string_view port, std::string_view ifName) {
  return std::string(port.empty() ? ifName : port);
}

// Accepts an address only if it is none of unspecified, loopback, link-local, multicast or unique
// local, so an interface holding nothing but those has no usable IPv6 address.
bool isGlobalUnicastV6(const IpAddr& a) {
  if (a.isUnspecified() || a.isLoopback() || a.isLinkLocal()) return false;
  if (a.data()[0] == 0xff) return false;  // multicast
  return !a.isUniqueLocal();
}

}  // namespace

std::string labelFor(std::string_view port, std::string_view ifName) {
  std::string p = toLowerAscii(port);
  // The order of the rows matters: "wlan" contains "lan", and a port such as "iPhone USB" contains
  // "usb", so both must be caught before the cable row. Keywords are lower case because p is.
  if (containsAny(p, {"wi-fi", "wlan", "airport"})) return "WLAN";
  if (containsAny(p, {"iphone", "telefon"})) return "iPhone (USB)";
  if (containsAny(p, {"ipad"})) return "iPad (USB)";
  if (containsAny(p, {"bluetooth"})) return "Bluetooth";
  if (containsAny(p, {"ethernet", "lan", "thunderbolt", "usb"})) return "LAN-Kabel";
  if (!port.empty()) return std::string(port);
  return std::string(ifName);
}

const ScanRules& macScanRules() {
  // Static storage keeps the returned reference valid for the whole run; the span points at the
  // array above, which lives as long.
  static constexpr ScanRules kRules{kMacInternal, &labelFor};
  return kRules;
}

const ScanRules& linuxScanRules() {
  static constexpr ScanRules kRules{kLinuxInternal, &linuxLabel};
  return kRules;
}

ScanResult scanInterfaces(const std::vector<platform::Interface>& ifaces,
                          const platform::PortMap& ports, const ScanRules& rules) {
  ScanResult out;
  std::map<std::string, int> labelCount;  // only used interfaces count
  for (const auto& iface : ifaces) {
    IfaceDiag d;
    d.name = iface.name;
    if (auto it = ports.find(iface.name); it != ports.end()) d.port = it->second;
    d.up = iface.up;
    d.running = iface.running;

    std::string v4, v6;
    for (const auto& a : iface.addrs) {
      IpAddr ip = a.ip.unmapped();  // an IPv4-mapped IPv6 address counts (and reads) as IPv4
      d.addrs.push_back(ip.toString());
      if (ip.isV4()) {
        // Keeps the first usable IPv4 address; later ones appear only in the diagnosis.
        if (v4.empty() && !ip.isLinkLocal() && !ip.isLoopback()) v4 = ip.toString();
      } else if (v6.empty() && isGlobalUnicastV6(ip)) {
        v6 = ip.toString();
      }
    }

    // The first matching reason wins. The internal check comes first so that a VPN interface with
    // a routable address is still not taken as a link.
    if (isInternal(iface, rules)) {
      d.why = "intern (VPN, AirDrop, Internetfreigabe o. Ä.)";
    } else if (!iface.up && isPhonePort(d.port)) {
      d.why = "iPhone angesteckt, aber Hotspot nicht aktiv";
    } else if (!iface.up) {
      d.why = "ausgeschaltet";
    } else if (v4.empty() && v6.empty()) {
      d.why = "keine Internet-Adresse";
    } else {
      std::string label = rules.label(d.port, iface.name);
      // The address overrides the port's label, because a phone's hotspot can also be reached over
      // other ports, such as Wi-Fi. A label already naming an iPhone or iPad stays.
      if (v4.starts_with("172.20.10.") && !label.starts_with("iPhone") &&
          !label.starts_with("iPad")) {
        label = "iPhone (USB)";  // the iPhone hotspot's subnet
      }
      if (label == iface.name) label = "Leitung " + iface.name;
      // The first holder of a label keeps it plain and later ones are numbered: "LAN-Kabel", then
      // "LAN-Kabel 2". Numbering follows table order, so a label can change when an earlier
      // interface goes away.
      if (int n = ++labelCount[label]; n > 1) label += " " + std::to_string(n);
      // IPv4 is preferred as the link's address; IPv6 stands in only when there is none, and the
      // flag after the index records that case.
      out.links.push_back({iface.name, label, v4.empty() ? v6 : v4, iface.index, v4.empty(), v6});
      d.used = true;
      d.why = label;
    }
    out.diags.push_back(std::move(d));
  }
  return out;
}

nlohmann::ordered_json toJson(const IfaceDiag& d) {
  nlohmann::ordered_json addrs = nullptr;
  // Left null rather than an empty array when the interface has no address.
  if (!d.addrs.empty()) addrs = d.addrs;
  return {{"name", d.name}, {"port", d.port}, {"up", d.up},  {"running", d.running},
          {"addrs", addrs}, {"used", d.used}, {"why", d.why}};
}

}  // namespace lumacord::core
