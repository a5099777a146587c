// The phone and link-order repairs on Linux, through NetworkManager's command-line tool.
// NetworkManager's usual rules let the logged-in user do both without administrator rights.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/link_info.h"
#include "platform/repair.h"
#include "platform/tool_runner.h"
#include "platform/unavailable.h"
#include "util/clock.h"

namespace lumacord::platform {

inline constexpr const char* kNmcliPath = "/usr/bin/nmcli";

// Both repairs answer kNoNetworkManager (unavailable.h) when NetworkManager cannot be reached
// (not installed, not running, or its tool does not answer).

// The route metrics that make `device` the lowest for each address family, given the lowest
// default-route metric of every device (the device's own entry included). A family is left
// out (nullopt) when no other device has a default route of it. The target is one below the
// others' lowest, or the device's own metric when that is lower already; when the others'
// lowest is 0 the target is 0 and `bump` lists the other devices that must move to 1.
struct MetricPlan {
  std::optional<std::uint32_t> v4, v6;
  std::vector<std::string> bumpV4, bumpV6;  // other devices at metric 0 in that family
  bool operator==(const MetricPlan&) const = default;
};
struct NmDefaultMetrics;
MetricPlan planMetrics(const std::vector<NmDefaultMetrics>& all, std::string_view device);

// The "fixphone" command on Linux: connects every tethered phone's device that
// NetworkManager shows but has not connected ("nmcli device connect", which also starts
// DHCP), then looks for the phone's link once a second, 15 times.
class NmPhoneRepair final : public PhoneRepair {
 public:
  struct Deps {
    ToolRunner* tools;
    std::function<bool(const std::string& device)> isPhone;  // a tethered phone's interface
    std::function<std::vector<LinkInfo>()> listLinks;
    std::function<void()> wakeLinks;  // a non-blocking wake-up of the link manager
    Clock* clock;
  };
  explicit NmPhoneRepair(Deps d) : d_(std::move(d)) {}

  RepairResult fixPhone() override;

 private:
  Deps d_;
};

// The "fixorder" command on Linux: gives the primary link's device the lowest route metric
// for IPv4 and IPv6 ("nmcli device modify", which changes the running device only, never a
// saved profile), so that the kernel's default route goes through it.
class NmOrderRepair final : public OrderRepair {
 public:
  struct Deps {
    ToolRunner* tools;
    std::function<std::optional<LinkInfo>()> primaryLink;
    std::function<std::string()> routeIface;  // the default route's interface, cached
    std::function<void()> refreshRoute;       // makes the next routeIface read afresh
  };
  explicit NmOrderRepair(Deps d) : d_(std::move(d)) {}

  RepairResult fixOrder() override;

 private:
  Deps d_;
};

}  // namespace lumacord::platform
