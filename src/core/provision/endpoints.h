// The outside endpoints of provisioning, settings of the implementation read from the
// environment once at start-up.
#pragma once

#include <string>

#include "core/provision/cloud_init.h"

namespace lumacord::core::provision {

inline constexpr const char* kDefaultHetznerApi = "https://api.hetzner.cloud/v1";

struct ProvisionEndpoints {
  std::string hetznerApi = kDefaultHetznerApi;  // LUMACORD_HETZNER_API
  std::string caFile;                           // LUMACORD_CA_FILE (none by default)
  // LUMACORD_RELAY_DOWNLOAD_URL, LUMACORD_RELAY_SHA256_AMD64, LUMACORD_RELAY_SHA256_ARM64;
  // none by default, so that creating a server fails early until they are set.
  RelaySource relay;
};

// The endpoints from the environment; a variable that is unset or empty keeps its default.
ProvisionEndpoints endpointsFromEnv();

}  // namespace lumacord::core::provision
