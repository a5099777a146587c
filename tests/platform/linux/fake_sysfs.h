// A sysfs tree built by a test, for the Linux interface labels and the scan that uses them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/temp_dir.h"

namespace lumacord::platform {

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
    std::filesystem::create_directories(root() + "/devices/ieee80211/phy0");
    link("class/net/" + ifName + "/phy80211", "devices/ieee80211/phy0");
  }
  void wirelessFolder(const std::string& ifName) {
    std::filesystem::create_directories(root() + "/class/net/" + ifName + "/wireless");
  }
  void virtualIface(const std::string& ifName) {
    std::filesystem::create_directories(root() + "/class/net/" + ifName);
  }

 private:
  void device(const std::string& ifName, const std::string& devPath, const std::string& driver) {
    std::filesystem::create_directories(root() + "/" + devPath);
    std::filesystem::create_directories(root() + "/bus/drivers/" + driver);
    link(devPath + "/driver", "bus/drivers/" + driver);
    link("class/net/" + ifName + "/device", devPath);
  }
  // A symbolic link at `at` (relative to the root) pointing at `target` (also relative).
  void link(const std::string& at, const std::string& target) {
    std::filesystem::path p = std::filesystem::path(root()) / at;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(
        std::filesystem::relative(std::filesystem::path(root()) / target, p.parent_path()), p);
  }
  void write(const std::string& at, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(root()) / at;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  lumacord::testing::TempDir dir_;
};

}  // namespace lumacord::platform
