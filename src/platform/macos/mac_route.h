// The default route's interface on macOS, as its route tool reports it.
#pragma once

#include <string>
#include <string_view>

#include "platform/route.h"
#include "platform/tool_runner.h"

namespace lumacord::platform {

// The last "interface:" value of "route -n get default" (lines trimmed), or empty.
std::string parseDefaultRoute(std::string_view output);

// macOS: one run of "/sbin/route -n get default".
class MacRouteReader final : public RouteReader {
 public:
  explicit MacRouteReader(ToolRunner& tools) : tools_(tools) {}
  std::string defaultIface() override;

 private:
  ToolRunner& tools_;
};

}  // namespace lumacord::platform
