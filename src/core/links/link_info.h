// Link records shared by every subsystem that works with the system's links: the platform's
// record (the repairs look for links by name below the core).
#pragma once

#include "platform/link_info.h"

namespace lumacord::core {

using platform::LinkInfo;

}  // namespace lumacord::core
