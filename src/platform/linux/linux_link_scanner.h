// The links on Linux: getifaddrs, labelled from sysfs.
#pragma once

#include <string>

#include "platform/interfaces.h"
#include "platform/link_scan.h"

namespace lumacord::platform {

// lo, docker, br-, virbr, veth, tun, tap, wg and the like are internal; the port names that
// sysfs gives are the labels already.
const ScanRules& linuxScanRules();

// Labels from sysfs below sysRoot (normally "/sys"; tests hand in a tree of their own). sysfs
// is read afresh at every scan; it is cheap and always current.
class LinuxLinkScanner final : public LinkScanner {
 public:
  // interfaces must outlive the scanner.
  LinuxLinkScanner(InterfaceSource& interfaces, std::string sysRoot = "/sys")
      : interfaces_(interfaces), sysRoot_(std::move(sysRoot)) {}
  ScanResult scan() override;

 private:
  InterfaceSource& interfaces_;
  const std::string sysRoot_;
};

}  // namespace lumacord::platform
