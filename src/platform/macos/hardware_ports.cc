/*
 * Turns networksetup's port list into a map from device to port and caches it, so that frequent
 * lookups do not each start the tool. The parser depends on line order: a port line sets the name
 * under which the device lines after it are filed.
 */
#include "platform/macos/hardware_ports.h"

#include "util/strings.h"

namespace lumacord::platform {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kPortPrefix = "Hardware Port:";
constexpr std::string_view kDevicePrefix = "Device:";

}  // namespace

PortMap parseHardwarePorts(std::string_view output) {
  PortMap ports;
  std::string current;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (line.starts_with(kPortPrefix)) {
      current = trimAsciiSpace(line.substr(kPortPrefix.size()));
    } else if (line.starts_with(kDevicePrefix)) {
      auto device = trimAsciiSpace(line.substr(kDevicePrefix.size()));
      if (!device.empty()) ports[std::string(device)] = current;
    }
  }
  return ports;
}

PortMap HardwarePorts::get() {
  std::lock_guard lock(mu_);
  if (!ports_.empty() && clock_.now() - at_ < kMaxAge) return ports_;
  auto r = tools_.run({"/usr/sbin/networksetup", {"-listallhardwareports"}});
  // Leaves at_ untouched, so the next call tries the tool again instead of treating the old map as
  // fresh.
  if (!r || r->exitStatus != 0) return ports_;
  ports_ = parseHardwarePorts(r->out);
  // Stamped after the run, so the tool's own running time does not count towards the age.
  at_ = clock_.now();
  return ports_;
}

}  // namespace lumacord::platform
