/*
 * Decides for each interface whether it is a usable link and records the reason either way.
 * scanInterfaces first gathers the addresses and picks one candidate per IP family, then runs a
 * chain of exclusions, and labels what remains. Every interface yields a diagnosis, but only the
 * used ones yield a link.
 */
#include "platform/link_scan.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace lumacord::platform {
namespace {

bool isInternal(const Interface& i, const ScanRules& rules) {
  return i.loopback || std::any_of(rules.internalPrefixes.begin(), rules.internalPrefixes.end(),
                                   [&](std::string_view p) { return i.name.starts_with(p); });
}

// Unique local addresses are refused as well, because they are not routed on the internet.
bool isGlobalUnicastV6(const IpAddr& a) {
  if (a.isUnspecified() || a.isLoopback() || a.isLinkLocal()) return false;
  if (a.data()[0] == 0xff) return false;  // multicast
  return !a.isUniqueLocal();
}

}  // namespace

std::vector<Interface> listOrEmpty(InterfaceSource& source) {
  auto ifaces = source.list();
  return ifaces ? std::move(*ifaces) : std::vector<Interface>{};
}

ScanResult scanInterfaces(const std::vector<Interface>& ifaces, const PortMap& ports,
                          const ScanRules& rules) {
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
        if (v4.empty() && !ip.isLinkLocal() && !ip.isLoopback()) v4 = ip.toString();
      } else if (v6.empty() && isGlobalUnicastV6(ip)) {
        v6 = ip.toString();
      }
    }

    // The order decides which reason is shown: an internal interface that is down reads as
    // internal, and a phone's port that is down gets the hotspot hint instead of the general text.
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
      if (v4.starts_with("172.20.10.") && !label.starts_with("iPhone") &&
          !label.starts_with("iPad")) {
        label = "iPhone (USB)";  // the iPhone hotspot's subnet
      }
      if (label == iface.name) label = "Leitung " + iface.name;
      // Counted under the label before its suffix: two links labelled "iPhone (USB)" become
      // "iPhone (USB)" and "iPhone (USB) 2".
      if (int n = ++labelCount[label]; n > 1) label += " " + std::to_string(n);
      // IPv4 is preferred as the link's address; v6 is passed again as ip6, so it stays known
      // beside an IPv4 address.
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
  if (!d.addrs.empty()) addrs = d.addrs;
  return {{"name", d.name}, {"port", d.port}, {"up", d.up},  {"running", d.running},
          {"addrs", addrs}, {"used", d.used}, {"why", d.why}};
}

}  // namespace lumacord::platform
