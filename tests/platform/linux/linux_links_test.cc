// Linux links: labels read from a sysfs tree built by the test, and /proc/net/dev's counters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/temp_dir.h"
#include "platform/linux/fake_sysfs.h"
#include "platform/linux/linux_counters.h"
#include "platform/linux/sysfs_labels.h"

namespace lumacord::platform {
namespace {

namespace fs = std::filesystem;

// The three wireless interfaces carry different signs: wlp2s0 has a phy80211 link, wlan1 a
// wireless folder, and wlx00c0 only DEVTYPE=wlan in its uevent. All of them must come out as
// kWifi.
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
  // cdc_ncm serves both enxapple and enxsamsung, so the driver cannot settle the kind. The vendor
  // ID does: 05ac gives kIphone, 04E8 gives kPhoneUsb.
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
  // The last two names are no interface names: ".." would step out of class/net and "a/b" would
  // reach into a nested folder. Like br0 and vanished0 they give kOther with an empty label, not
  // an error.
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

// eth1's counters lie above 4294967295, the largest 32-bit value, so a narrower type would cut
// them. The first number after the colon is the bytes received, the ninth the bytes sent.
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
  // bad0 and short0 are absent, not present with zeros, and the readable lines around them still
  // count.
  platform::IfCounterMap want = {
      {"lo", {9876, 9876}}, {"eth1", {6442450944ULL, 5368709120ULL}}, {"eth2", {12345, 678}}};
  EXPECT_EQ(platform::parseProcNetDev(text), want);
}

// h1 and h2 stand where the kernel prints its two heading lines; neither may become an entry.
TEST(ProcNetDev, ReadsTheFileAndGivesNothingWhenItIsMissing) {
  lumacord::testing::TempDir dir;
  std::ofstream(dir / "dev") << "h1\nh2\n  eth0: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";
  EXPECT_EQ(platform::LinuxCounters(dir / "dev").read(),
            (platform::IfCounterMap{{"eth0", {5, 7}}}));
  // A missing file looks like a machine without interfaces: an empty map and no error.
  EXPECT_EQ(platform::LinuxCounters(dir / "missing").read(), platform::IfCounterMap{});
}

}  // namespace
}  // namespace lumacord::platform
