// The state event: the core's summary of its settings for the front end.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "core/state/config.h"

namespace lumacord::core {

inline constexpr const char* kVersion = "1.0.0";

// The "state" event for cfg and the proxy port, without "lasttest" (the caller adds the
// stored test result, which lives under its own lock). Reads only what the event shows, so
// a caller can build it under cfgMu for one consistent view.
nlohmann::ordered_json stateEvent(const Config& cfg, std::int64_t proxyPort);

}  // namespace lumacord::core
