// Repairing an iPhone or iPad that is plugged in by cable but gives the Mac no link.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/link_info.h"
#include "platform/macos/hardware_ports.h"
#include "platform/privileged.h"
#include "platform/repair.h"
#include "util/clock.h"

namespace lumacord::platform {

struct ServicePair {
  std::string service;
  std::string device;
  bool operator==(const ServicePair&) const = default;
};

// The phone services of "networksetup -listnetworkserviceorder", in its order.
std::vector<ServicePair> parsePhoneServices(std::string_view output);

// Whether a device name has the usual interface form (a letter, then letters and digits).
// Device names go unquoted into a script run with administrator rights; others are skipped.
bool isPlainDeviceName(std::string_view name);

// The administrator script for the pairs: five commands per phone, then "exit 0".
std::string phoneScript(const std::vector<ServicePair>& pairs);

// macOS: the phone's network services switched off and on again with administrator rights.
class MacPhoneRepair final : public PhoneRepair {
 public:
  struct Deps {
    ToolRunner* tools;
    HardwarePorts* ports;
    PrivilegedActions* privileged;
    std::function<std::vector<LinkInfo>()> listLinks;
    std::function<void()> wakeLinks;  // a non-blocking wake-up of the link manager
    Clock* clock;
  };
  explicit MacPhoneRepair(Deps d) : d_(std::move(d)) {}

  std::vector<ServicePair> phoneServices();
  // The "fixphone" command: runs the script behind the password dialog, then looks for the
  // phone's link once a second, 15 times.
  RepairResult fixPhone() override;

 private:
  Deps d_;
};

}  // namespace lumacord::platform
