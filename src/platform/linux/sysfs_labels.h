// What kind of link a Linux interface is, read from sysfs.
#pragma once

#include <string>
#include <string_view>

namespace lumacord::platform {

enum class LinuxIfaceKind {
  kOther,     // no device behind it (virtual, or gone): labelled by its name
  kWifi,      // a phy80211 link, a wireless folder or DEVTYPE=wlan
  kIphone,    // driver ipheth, or USB tethering by an Apple device
  kPhoneUsb,  // USB tethering (rndis_host, cdc_ncm, cdc_ether) by a phone maker's device
  kCellular,  // DEVTYPE=wwan
  kEthernet,  // any other device, a USB Ethernet dock with a tethering driver included
};

// The kind of interface ifName under sysRoot ("/sys" on a real system): reads
// class/net/<ifName>/{phy80211,wireless,uevent,device/driver} and the USB device's idVendor.
// Whatever cannot be read counts as absent, so an interface that vanishes mid-scan is kOther.
LinuxIfaceKind classifyLinuxIface(const std::string& sysRoot, std::string_view ifName);

// The port name of a kind as the scan shows it: the German label ("WLAN", "iPhone (USB)",
// "Handy (USB)", "Mobilfunk", "LAN-Kabel"), empty for kOther. "iPhone (USB)" is a phone port
// wherever the Mac's "iPhone USB" is one.
std::string linuxPortName(LinuxIfaceKind kind);

// Whether a USB vendor ID (four hex digits, as in idVendor) belongs to a maker of phones.
bool isPhoneVendor(std::string_view idVendor);

}  // namespace lumacord::platform
