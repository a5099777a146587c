/*
 * Caches the default interface, holding one mutex across the age check and the read so that
 * simultaneous callers share a single run of the tool.
 */
#include "platform/route.h"

#include "platform/macos/mac_route.h"

namespace lumacord::platform {

// own_ is declared before reader_ and so is initialized first; swapping them would break
// own_.get().
DefaultRoute::DefaultRoute(ToolRunner& tools, Clock& clock, bool testMode)
    : own_(std::make_unique<MacRouteReader>(tools)),
      reader_(own_.get()),
      clock_(clock),
      testMode_(testMode) {}

std::string DefaultRoute::get() {
  if (testMode_) return {};
  std::lock_guard lock(mu_);
  if (valid_ && clock_.now() - at_ < kMaxAge) return route_;
  at_ = clock_.now();  // before the run: a failed read is cached as well
  valid_ = true;
  route_ = reader_->defaultIface();
  return route_;
}

void DefaultRoute::invalidate() {
  std::lock_guard lock(mu_);
  valid_ = false;
}

}  // namespace lumacord::platform
