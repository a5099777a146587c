/*
 * Runs the system's route tool and picks the interface name out of its text; a failed run and an
 * answer without that line both give an empty string.
 */
#include "platform/macos/mac_route.h"

#include "util/strings.h"

namespace lumacord::platform {

std::string parseDefaultRoute(std::string_view output) {
  constexpr std::string_view kPrefix = "interface:";
  std::string route;
  while (!output.empty()) {
    auto nl = output.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line counts
    // too.
    std::string_view line = trimAsciiSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.starts_with(kPrefix)) route = trimAsciiSpace(line.substr(kPrefix.size()));
  }
  return route;
}

std::string MacRouteReader::defaultIface() {
  auto r = tools_.run({"/sbin/route", {"-n", "get", "default"}});
  return r && r->exitStatus == 0 ? parseDefaultRoute(r->out) : std::string();
}

}  // namespace lumacord::platform
