// Listing and labelling the links: one implementation per system.
#pragma once

#include <string>
#include <string_view>

#include "core/links/hardware_ports.h"
#include "core/links/scan.h"
#include "platform/interfaces.h"

namespace lumacord::core {

class LinkScanner {
 public:
  virtual ~LinkScanner() = default;
  // One scan of the system's interfaces, in the system's order: the usable links with their
  // labels and a diagnosis of every interface. Never fails: an interface table that cannot
  // be read scans as empty.
  virtual ScanResult scan() = 0;
};

// macOS: getifaddrs, labelled by the hardware ports of networksetup (cached 20 s).
class MacLinkScanner final : public LinkScanner {
 public:
  // Both must outlive the scanner.
  MacLinkScanner(platform::InterfaceSource& interfaces, HardwarePorts& ports)
      : interfaces_(interfaces), ports_(ports) {}
  ScanResult scan() override;

 private:
  platform::InterfaceSource& interfaces_;
  HardwarePorts& ports_;
};

// Linux: getifaddrs, labelled from sysfs below sysRoot (normally "/sys"; tests hand in a
// tree of their own). sysfs is read afresh at every scan; it is cheap and always current.
class LinuxLinkScanner final : public LinkScanner {
 public:
  // interfaces must outlive the scanner.
  LinuxLinkScanner(platform::InterfaceSource& interfaces, std::string sysRoot = "/sys")
      : interfaces_(interfaces), sysRoot_(std::move(sysRoot)) {}
  ScanResult scan() override;

 private:
  platform::InterfaceSource& interfaces_;
  const std::string sysRoot_;
};

}  // namespace lumacord::core
