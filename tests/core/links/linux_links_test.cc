// Linux links: labels read from a sysfs tree built by the test, the scan that uses them, and
// /proc/net/dev's counters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/links/link_scanner.h"
#include "core/links/links_fixture.h"
#include "core/status/stats_loop.h"
#include "e2e/temp_dir.h"
#include "platform/linux/linux_counters.h"
#include "platform/linux/sysfs_labels.h"

namespace lumacord::core {
namespace {

namespace fs = std::filesystem;

// A sysfs tree as the kernel lays it out for network interfaces: class/net/<if> with its
// uevent, the device link into devices/, the device's driver link and a USB device's idVendor.
class FakeSysfs {
 public:
  const std::string& root() const { return dir_.path(); }

  // A PCI (or other non-USB) network device served by driver.
  void pciDevice(const std::string& ifName, const std::string& driver) {
    device(ifName, "devices/pci0000:00/0000:00:1f." + ifName, driver);
  }
  // A USB network interface of a device with vendor ID `vendor`, served by driver.
  void usbDevice(const std::string& ifName, const std::string& driver, const std::string& vendor) {
    std::string usbDev = "devices/pci0000:00/usb1/1-" + ifName;
    device(ifName, usbDev + "/1-" + ifName + ":1.0", driver);
    write(usbDev + "/idVendor", vendor + "\n");
  }
  void uevent(const std::string& ifName, const std::string& devType) {
    write("class/net/" + ifName + "/uevent",
          "INTERFACE=" + ifName + "\nIFINDEX=3\nDEVTYPE=" + devType + "\n");
  }
  void phy80211(const std::string& ifName) {
    fs::create_directories(root() + "/devices/ieee80211/phy0");
    link("class/net/" + ifName + "/phy80211", "devices/ieee80211/phy0");
  }
  void wirelessFolder(const std::string& ifName) {
    fs::create_directories(root() + "/class/net/" + ifName + "/wireless");
  }
  void virtualIface(const std::string& ifName) {
    fs::create_directories(root() + "/class/net/" + ifName);
  }

 private:
  void device(const std::string& ifName, const std::string& devPath, const std::string& driver) {
    fs::create_directories(root() + "/" + devPath);
    fs::create_directories(root() + "/bus/drivers/" + driver);
    link(devPath + "/driver", "bus/drivers/" + driver);
    link("class/net/" + ifName + "/device", devPath);
  }
  // A symbolic link at `at` (relative to the root) pointing at `target` (also relative).
  void link(const std::string& at, const std::string& target) {
    fs::path p = fs::path(root()) / at;
    fs::create_directories(p.parent_path());
    fs::create_symlink(fs::relative(fs::path(root()) / target, p.parent_path()), p);
  }
  void write(const std::string& at, const std::string& text) {
    fs::path p = fs::path(root()) / at;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  lumacord::testing::TempDir dir_;
};

TEST(SysfsLabels, KindOfEachInterface) {
  FakeSysfs sys;
  sys.pciDevice("wlp2s0", "iwlwifi");
  sys.phy80211("wlp2s0");
  sys.pciDevice("wlan1", "ath9k");
  sys.wirelessFolder("wlan1");
  sys.usbDevice("wlx00c0", "rtl8xxxu", "0bda");
  sys.uevent("wlx00c0", "wlan");  // DEVTYPE only
  sys.pciDevice("eno1", "e1000e");
  sys.usbDevice("eth1", "ipheth", "05ac");
  sys.usbDevice("enxapple", "cdc_ncm", "05ac");     // an iPhone in NCM mode
  sys.usbDevice("usb0", "rndis_host", "18d1");      // an Android phone
  sys.usbDevice("enx0050b6", "cdc_ether", "0bda");  // a USB Ethernet dock, not a phone
  sys.usbDevice("enxsamsung", "cdc_ncm", "04E8");   // vendor IDs in capitals
  sys.usbDevice("wwan0", "qmi_wwan", "1199");
  sys.uevent("wwan0", "wwan");
  sys.virtualIface("br0");
  sys.uevent("br0", "bridge");

  struct Case {
    const char* name;
    platform::LinuxIfaceKind kind;
    const char* port;
  };
  const Case cases[] = {
      {"wlp2s0", platform::LinuxIfaceKind::kWifi, "WLAN"},
      {"wlan1", platform::LinuxIfaceKind::kWifi, "WLAN"},
      {"wlx00c0", platform::LinuxIfaceKind::kWifi, "WLAN"},
      {"eno1", platform::LinuxIfaceKind::kEthernet, "LAN-Kabel"},
      {"eth1", platform::LinuxIfaceKind::kIphone, "iPhone (USB)"},
      {"enxapple", platform::LinuxIfaceKind::kIphone, "iPhone (USB)"},
      {"usb0", platform::LinuxIfaceKind::kPhoneUsb, "Handy (USB)"},
      {"enx0050b6", platform::LinuxIfaceKind::kEthernet, "LAN-Kabel"},
      {"enxsamsung", platform::LinuxIfaceKind::kPhoneUsb, "Handy (USB)"},
      {"wwan0", platform::LinuxIfaceKind::kCellular, "Mobilfunk"},
      {"br0", platform::LinuxIfaceKind::kOther, ""},
      {"vanished0", platform::LinuxIfaceKind::kOther,
       ""},  // listed, then gone before sysfs was read
      {"..", platform::LinuxIfaceKind::kOther, ""},
      {"a/b", platform::LinuxIfaceKind::kOther, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = platform::classifyLinuxIface(sys.root(), c.name);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(platform::linuxPortName(kind), c.port);
  }
}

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

TEST(ProcNetDev, SixtyFourBitCountersOfEveryInterface) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:    9876      10    0    0    0     0          0         0     9876      10    0 "
      "   0    0     0       0          0\n"
      "  eth1: 6442450944 4500000 0 0 0 0 0 0 5368709120 3000000 0 0 0 0 0 0\n"
      "eth2:12345 7 0 0 0 0 0 0 678 9 0 0 0 0 0 0\n"   // name and first field touch
      "  bad0: 12 x 0 0 0 0 0 0 nope 1 0 0 0 0 0 0\n"  // unreadable counter: skipped
      "  short0: 1 2 3\n";
  platform::IfCounterMap want = {
      {"lo", {9876, 9876}}, {"eth1", {6442450944ULL, 5368709120ULL}}, {"eth2", {12345, 678}}};
  EXPECT_EQ(platform::parseProcNetDev(text), want);
}

TEST(ProcNetDev, ReadsTheFileAndGivesNothingWhenItIsMissing) {
  lumacord::testing::TempDir dir;
  std::ofstream(dir / "dev") << "h1\nh2\n  eth0: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";
  EXPECT_EQ(platform::LinuxCounters(dir / "dev").read(),
            (platform::IfCounterMap{{"eth0", {5, 7}}}));
  EXPECT_EQ(platform::LinuxCounters(dir / "missing").read(), platform::IfCounterMap{});
}

}  // namespace
}  // namespace lumacord::core
