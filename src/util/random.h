// Cryptographically secure random bytes (OpenSSL's generator).
#pragma once

#include <cstdint>
#include <span>

#include "util/encoding.h"
#include "util/error.h"

namespace lumacord {

[[nodiscard]] Status randomFill(std::span<std::uint8_t> out);
// n fresh random bytes. Aborts the process if the generator fails: every caller needs
// secret material and none can continue safely without it.
Bytes randomBytes(size_t n);

}  // namespace lumacord
