/*
 * Answers which interface holds the default route and reuses the answer until it is kMaxAge old.
 * The reader for the host supplies it, and a failed read becomes an empty string. invalidate only
 * marks the stored answer stale, so the next get reads again.
 */
#include "core/links/default_route.h"

#include "platform/route_lookup.h"
#include "util/strings.h"

namespace lumacord::core {

std::string parseDefaultRoute(std::string_view output) {
  constexpr std::string_view kPrefix = "interface:";
  std::string route;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trimAsciiSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // The loop does not stop at a match, so the last matching line wins.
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
  // Runs with the lock held, so concurrent callers wait and then share this one result.
  route_ = reader_->defaultIface();
  return route_;
}

std::string MacRouteReader::defaultIface() {
  auto r = tools_.run({"/sbin/route", {"-n", "get", "default"}});
  return r && r->exitStatus == 0 ? parseDefaultRoute(r->out) : std::string();
}

std::string LinuxRouteReader::defaultIface() {
  auto name = platform::defaultRouteIface();
  return name ? *name : std::string();
}

void DefaultRoute::invalidate() {
  std::lock_guard lock(mu_);
  valid_ = false;
}

}  // namespace lumacord::core
