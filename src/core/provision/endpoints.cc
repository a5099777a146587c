/*
 * Starts from the defaults of ProvisionEndpoints and overwrites a field only where its environment
 * variable holds text; nothing is validated here, so a malformed value shows up first in the code
 * that uses it.
 */
#include "core/provision/endpoints.h"

#include <cstdlib>

namespace lumacord::core::provision {
namespace {

void fromEnv(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') out = v;
}

}  // namespace

ProvisionEndpoints endpointsFromEnv() {
  ProvisionEndpoints e;
  fromEnv("LUMACORD_HETZNER_API", e.hetznerApi);
  fromEnv("LUMACORD_CA_FILE", e.caFile);
  fromEnv("LUMACORD_RELAY_DOWNLOAD_URL", e.relay.downloadBase);
  fromEnv("LUMACORD_RELAY_SHA256_AMD64", e.relay.sha256Amd64);
  fromEnv("LUMACORD_RELAY_SHA256_ARM64", e.relay.sha256Arm64);
  return e;
}

}  // namespace lumacord::core::provision
