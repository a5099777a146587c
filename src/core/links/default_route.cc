#include "core/links/default_route.h"

#include "util/strings.h"

namespace lumacord::core {

std::string parseDefaultRoute(std::string_view output) {
  constexpr std::string_view kPrefix = "interface:";
  std::string route;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trimAsciiSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.starts_with(kPrefix)) route = trimAsciiSpace(line.substr(kPrefix.size()));
  }
  return route;
}

std::string DefaultRoute::get() {
  if (testMode_) return {};
  std::lock_guard lock(mu_);
  if (valid_ && clock_.now() - at_ < kMaxAge) return route_;
  at_ = clock_.now();  // before the run: a failed read is cached as well
  valid_ = true;
  route_.clear();
  auto r = tools_.run({"/sbin/route", {"-n", "get", "default"}});
  if (r && r->exitStatus == 0) route_ = parseDefaultRoute(r->out);
  return route_;
}

void DefaultRoute::invalidate() {
  std::lock_guard lock(mu_);
  valid_ = false;
}

}  // namespace lumacord::core
