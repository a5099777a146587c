#include "platform/linux/sysfs_labels.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/strings.h"

namespace lumacord::platform {
namespace {

namespace fs = std::filesystem;

// Apple first: its devices tether as iPhones whatever driver serves them.
constexpr std::string_view kAppleVendor = "05ac";
constexpr std::array<std::string_view, 16> kPhoneVendors = {
    "05ac",  // Apple
    "04e8",  // Samsung
    "18d1",  // Google
    "0bb4",  // HTC
    "22b8",  // Motorola
    "1004",  // LG
    "0fce",  // Sony
    "12d1",  // Huawei
    "2717",  // Xiaomi
    "2a70",  // OnePlus
    "19d2",  // ZTE
    "0421",  // Nokia
    "22d9",  // OPPO and realme
    "2d95",  // vivo
    "05c6",  // Qualcomm (many Android phones)
    "1bbb",  // Alcatel / TCL
};

std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The DEVTYPE= value of a uevent file, or empty.
std::string devType(const fs::path& uevent) {
  std::istringstream lines(readSmallFile(uevent));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("DEVTYPE=")) return std::string(trimAsciiSpace(line.substr(8)));
  }
  return {};
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// The last component of the driver link's target, or empty.
std::string driverName(const fs::path& dev) {
  std::error_code ec;
  fs::path target = fs::read_symlink(dev / "driver", ec);
  return ec ? std::string() : target.filename().string();
}

// A name that stays one path component under class/net.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

bool isPhoneVendor(std::string_view idVendor) {
  std::string v = toLowerAscii(trimAsciiSpace(idVendor));
  return std::find(kPhoneVendors.begin(), kPhoneVendors.end(), v) != kPhoneVendors.end();
}

LinuxIfaceKind classifyLinuxIface(const std::string& sysRoot, std::string_view ifName) {
  if (!plainName(ifName)) return LinuxIfaceKind::kOther;
  const fs::path dir = fs::path(sysRoot) / "class" / "net" / std::string(ifName);
  const std::string type = devType(dir / "uevent");
  if (present(dir / "phy80211") || present(dir / "wireless") || type == "wlan") {
    return LinuxIfaceKind::kWifi;
  }
  if (type == "wwan") return LinuxIfaceKind::kCellular;
  const fs::path dev = dir / "device";
  if (!present(dev)) return LinuxIfaceKind::kOther;
  const std::string driver = driverName(dev);
  if (driver == "ipheth") return LinuxIfaceKind::kIphone;
  if (driver == "rndis_host" || driver == "cdc_ncm" || driver == "cdc_ether") {
    // device is the USB interface; its parent, the USB device, names the maker.
    std::string vendor = toLowerAscii(trimAsciiSpace(readSmallFile(dev / ".." / "idVendor")));
    if (vendor == kAppleVendor) return LinuxIfaceKind::kIphone;
    if (isPhoneVendor(vendor)) return LinuxIfaceKind::kPhoneUsb;
  }
  return LinuxIfaceKind::kEthernet;
}

std::string linuxPortName(LinuxIfaceKind kind) {
  switch (kind) {
    case LinuxIfaceKind::kWifi:
      return "WLAN";
    case LinuxIfaceKind::kIphone:
      return "iPhone (USB)";
    case LinuxIfaceKind::kPhoneUsb:
      return "Handy (USB)";
    case LinuxIfaceKind::kCellular:
      return "Mobilfunk";
    case LinuxIfaceKind::kEthernet:
      return "LAN-Kabel";
    case LinuxIfaceKind::kOther:
      break;
  }
  return {};
}

}  // namespace lumacord::platform
