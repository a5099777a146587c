// The cloud-init document that turns a fresh Ubuntu server into the user's relay: it writes
// the relay's configuration, a service unit and network tuning, downloads the relay build,
// checks it against its expected SHA-256 digest, and starts it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::core::provision {

// Where the relay builds come from (settings of the implementation).
struct RelaySource {
  std::string downloadBase;  // HTTPS base URL; the build paths are appended
  std::string sha256Amd64;   // expected digest of the amd64 build, 64 hex digits
  std::string sha256Arm64;   // expected digest of the arm64 build
};

// One relay build, checked: an HTTPS URL without characters that could leave its quotes in
// the document, and a digest of exactly 64 lower-case hex digits.
struct RelayBuild {
  std::string url;
  std::string sha256;
};

// The relay build for an offer's architecture: "arm" selects arm64, anything else amd64.
// Fails with a German text naming the missing or unusable setting.
[[nodiscard]] Result<RelayBuild> relayBuildFor(std::string_view arch, const RelaySource& src);

// Whether src can give any build at all (a usable base and at least one usable digest).
// Fails with the same texts as relayBuildFor.
[[nodiscard]] Status relaySourceUsable(const RelaySource& src);

// text without its trailing newlines, split at every newline, each line (empty ones too)
// prefixed, joined with newlines; no newline after the last line.
std::string indent(std::string_view text, std::string_view prefix);

// The relay's configuration file: "cert", "key", "listen" ":443" and "tokens" holding the
// one client token, indented by two spaces, no final newline.
std::string relayConfig(std::string_view clientToken, std::string_view certPem,
                        std::string_view keyPem);

// The whole document; every line ends with a newline.
std::string cloudInit(const RelayBuild& build, std::string_view clientToken,
                      std::string_view certPem, std::string_view keyPem);

}  // namespace lumacord::core::provision
