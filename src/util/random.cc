/*
 * Fills buffers from OpenSSL's generator; randomBytes allocates and turns a randomFill error into
 * an abort.
 */
#include "util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace lumacord {

Status randomFill(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so a span beyond INT_MAX bytes is filled in several
    // calls.
    size_t n = std::min<size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return fail("Zufallszahlen nicht verfügbar");
    }
    done += n;
  }
  return {};
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (!randomFill(b)) {
    std::fputs("lumacord: no secure random source\n", stderr);
    std::abort();
  }
  return b;
}

}  // namespace lumacord
