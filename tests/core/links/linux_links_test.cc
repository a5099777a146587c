// The Linux scan over a sysfs tree built by the test: the links it labels, the interfaces it
// skips, and what the statistics make of a plugged-in phone without a link.
#include <gtest/gtest.h>

#include "core/links/links_fixture.h"
#include "core/status/stats_loop.h"
#include "platform/linux/fake_sysfs.h"
#include "platform/linux/linux_link_scanner.h"

namespace lumacord::core {
namespace {

using platform::FakeSysfs;
using platform::LinuxLinkScanner;
using platform::ScanResult;

class FakeIfaces : public platform::InterfaceSource {
 public:
  Result<std::vector<platform::Interface>> list() override { return list_; }
  std::vector<platform::Interface> list_;
};

TEST(LinuxLinkScanner, LabelsLinksAndSkipsInternalInterfaces) {
  FakeSysfs sys;
  sys.pciDevice("wlp2s0", "iwlwifi");
  sys.phy80211("wlp2s0");
  sys.pciDevice("eno1", "e1000e");
  sys.pciDevice("eno2", "e1000e");
  sys.usbDevice("eth1", "ipheth", "05ac");
  sys.usbDevice("eth2", "ipheth", "05ac");
  sys.usbDevice("usb0", "rndis_host", "18d1");
  FakeIfaces ifaces;
  ifaces.list_ = {
      iface("lo", true, {"127.0.0.1/8"}, 1, true),
      iface("wlp2s0", true, {"192.168.1.20/24"}, 2),
      iface("eno1", true, {"10.0.0.5/24"}, 3),
      iface("eno2", true, {"10.0.1.5/24"}, 4),
      iface("eth1", true, {"172.20.10.2/28"}, 5),
      iface("eth2", false, {}, 6),  // a second iPhone, plugged in, tethering off
      iface("usb0", true, {"192.168.42.7/24"}, 7),
      iface("docker0", true, {"172.17.0.1/16"}, 8),
      iface("br-5f2a", true, {"172.18.0.1/16"}, 9),
      iface("virbr0", true, {"192.168.122.1/24"}, 10),
      iface("veth12ab", true, {"169.254.3.3/16", "fe80::1/64"}, 11),
      iface("wg0", true, {"10.8.0.2/24"}, 12),
      iface("tun0", true, {"10.9.0.2/24"}, 13),
      iface("ppp0", true, {"100.64.1.2/32"}, 14),    // no device behind it: its own name
      iface("gone0", true, {"192.168.9.9/24"}, 15),  // vanished from sysfs mid-scan
  };
  LinuxLinkScanner scanner(ifaces, sys.root());
  ScanResult r = scanner.scan();

  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& l : r.links) links.emplace_back(l.name, l.label);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"wlp2s0", "WLAN"},         {"eno1", "LAN-Kabel"},   {"eno2", "LAN-Kabel 2"},
      {"eth1", "iPhone (USB)"},   {"usb0", "Handy (USB)"}, {"ppp0", "Leitung ppp0"},
      {"gone0", "Leitung gone0"},
  };
  EXPECT_EQ(links, want);

  ASSERT_EQ(r.diags.size(), ifaces.list_.size());
  for (const auto& d : r.diags) {
    SCOPED_TRACE(d.name);
    bool internal = d.name == "lo" || d.name == "docker0" || d.name == "br-5f2a" ||
                    d.name == "virbr0" || d.name == "veth12ab" || d.name == "wg0" ||
                    d.name == "tun0";
    if (internal) EXPECT_EQ(d.why, "intern (VPN, AirDrop, Internetfreigabe o. Ä.)");
  }
  EXPECT_EQ(r.diags[5].port, "iPhone (USB)");
  EXPECT_EQ(r.diags[5].why, "iPhone angesteckt, aber Hotspot nicht aktiv");
  // A plugged-in iPhone without a link is what the statistics report as waiting.
  EXPECT_TRUE(phoneWaiting(r.diags));
}

}  // namespace
}  // namespace lumacord::core
