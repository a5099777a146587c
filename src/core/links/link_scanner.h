// Listing and labelling the links: one implementation per system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/links/scan.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "platform/macos/hardware_ports.h"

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
  MacLinkScanner(platform::InterfaceSource& interfaces, platform::HardwarePorts& ports)
      : interfaces_(interfaces), ports_(ports) {}
  ScanResult scan() override;

 private:
  platform::InterfaceSource& interfaces_;
  platform::HardwarePorts& ports_;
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

// The host's scanner: the macOS one labels by hardware ports, the Linux one from sysfs. The
// scanners stay here, beside the scan they share (scan.h), while every other platform duty is
// chosen by platform/factory.h. Both references must outlive the scanner.
std::unique_ptr<LinkScanner> makeLinkScanner(platform::HostOs host,
                                             platform::InterfaceSource& interfaces,
                                             platform::HardwarePorts& ports);

}  // namespace lumacord::core
