// The links on macOS: getifaddrs, labelled by the hardware ports of networksetup.
#pragma once

#include <string>
#include <string_view>

#include "platform/interfaces.h"
#include "platform/link_scan.h"
#include "platform/macos/hardware_ports.h"

namespace lumacord::platform {

// German display label for a hardware port (first matching keyword row wins).
std::string macPortLabel(std::string_view port, std::string_view ifName);

// utun, awdl, bridge and the like are internal; labels by macPortLabel.
const ScanRules& macScanRules();

// Ports come from the hardware-port cache (20 s).
class MacLinkScanner final : public LinkScanner {
 public:
  // Both must outlive the scanner.
  MacLinkScanner(InterfaceSource& interfaces, HardwarePorts& ports)
      : interfaces_(interfaces), ports_(ports) {}
  ScanResult scan() override;

 private:
  InterfaceSource& interfaces_;
  HardwarePorts& ports_;
};

}  // namespace lumacord::platform
