// Parsers of NetworkManager's command-line tool (nmcli) in its terse form (-t). Pure
// functions: they see only the tool's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumacord::platform {

// The fields of one line of nmcli's terse table ("nmcli -t -f A,B device"): fields are
// separated by ':'; inside a field "\:" stands for ':' and "\\" for '\'. A backslash before
// any other character, or at the end, is kept as it is. An empty line is one empty field.
std::vector<std::string> splitTerseLine(std::string_view line);

// One row of "nmcli -t -f DEVICE,TYPE,STATE,CONNECTION device".
struct NmDevice {
  std::string device;
  std::string type;        // "ethernet", "wifi", "gsm", "loopback", ...
  std::string state;       // "connected", "disconnected", "connecting (getting IP ...)", ...
  std::string connection;  // the active profile's name; empty when none
  bool operator==(const NmDevice&) const = default;
};

// The rows in the tool's order; lines with fewer than four fields are skipped, extra fields
// ignored.
std::vector<NmDevice> parseNmDevices(std::string_view output);

// The "FIELD:value" lines of "nmcli -t -f ... device show [IF]", in order. Each line is split
// at its first ':' (the tool does not escape values in this form); lines without one and
// empty lines (between devices) are skipped.
std::vector<std::pair<std::string, std::string>> parseNmFields(std::string_view output);

// The lowest metric of the default routes of one device, per address family, as
// "nmcli -t -f GENERAL.DEVICE,IP4.ROUTE,IP6.ROUTE device show" reports them.
struct NmDefaultMetrics {
  std::string device;
  std::optional<std::uint32_t> v4;  // none: no IPv4 default route on the device
  std::optional<std::uint32_t> v6;
  bool operator==(const NmDefaultMetrics&) const = default;
};

// One entry per GENERAL.DEVICE line, in order. Route values look like
// "dst = 0.0.0.0/0, nh = 10.1.0.1, mt = 100"; only destinations 0.0.0.0/0 and ::/0 count,
// and a route without a readable metric is skipped.
std::vector<NmDefaultMetrics> parseNmDefaultMetrics(std::string_view output);

}  // namespace lumacord::platform
