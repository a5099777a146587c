// Moving the primary link's network service to the top of macOS's service order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/link_info.h"
#include "platform/macos/mac_phone_repair.h"
#include "platform/privileged.h"
#include "platform/repair.h"
#include "platform/route.h"

namespace lumacord::platform {

// Every service of "networksetup -listnetworkserviceorder" with its device (empty when the
// list names none), in the current order.
std::vector<ServicePair> parseServiceOrder(std::string_view output);

// macOS: the primary link's network service moved to the top of the service order.
class MacOrderRepair final : public OrderRepair {
 public:
  struct Deps {
    ToolRunner* tools;
    PrivilegedActions* privileged;
    std::function<std::optional<LinkInfo>()> primaryLink;
    DefaultRoute* route;
  };
  explicit MacOrderRepair(Deps d) : d_(std::move(d)) {}

  std::vector<ServicePair> serviceOrder();
  // The "fixorder" command.
  RepairResult fixOrder() override;

 private:
  Deps d_;
};

}  // namespace lumacord::platform
