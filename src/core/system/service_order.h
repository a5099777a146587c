// Moving the primary link's network service to the top of macOS's service order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/default_route.h"
#include "core/links/link_info.h"
#include "core/system/phone.h"
#include "core/system/privileged.h"
#include "core/system/repair.h"

namespace lumacord::core {

// Every service of "networksetup -listnetworkserviceorder" with its device (empty when the
// list names none), in the current order.
std::vector<ServicePair> parseServiceOrder(std::string_view output);

// macOS: the primary link's network service moved to the top of the service order.
class ServiceOrder final : public OrderRepairer {
 public:
  struct Deps {
    platform::ToolRunner* tools;
    PrivilegedActions* privileged;
    std::function<std::optional<LinkInfo>()> primaryLink;
    DefaultRoute* route;
  };
  explicit ServiceOrder(Deps d) : d_(std::move(d)) {}

  std::vector<ServicePair> serviceOrder();
  // The "fixorder" command.
  RepairResult fixOrder() override;

 private:
  Deps d_;
};

}  // namespace lumacord::core
