#include "net/copy.h"

#include <vector>

#include "util/event.h"
#include "util/task.h"

namespace lumacord::net {
namespace {

void copyThenHalfClose(Conn& dst, Conn& src) {
  (void)copyStream(dst, src);
  if (dst.canCloseWrite()) {
    (void)dst.closeWrite();
  } else {
    dst.close();
  }
}

}  // namespace

Result<std::uint64_t> copyStream(Conn& dst, Conn& src, size_t bufSize) {
  std::vector<std::uint8_t> buf(bufSize);
  std::uint64_t total = 0;
  for (;;) {
    auto n = src.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return total;
    if (auto st = dst.write(std::span(buf).first(*n)); !st) return fail(st.error());
    total += *n;
  }
}

void pipeBoth(Conn& client, Conn& upstream) {
  // Shared, because fire() may still be inside the event when wait() here returns.
  auto up = std::make_shared<Event>();
  if (!tryStartTask("pipe-up", [&client, &upstream, up] {
        copyThenHalfClose(upstream, client);
        up->fire();
      })) {
    upstream.close();  // no thread for the other direction: this connection cannot be carried
    client.close();
    return;
  }
  copyThenHalfClose(client, upstream);
  up->wait();
  upstream.close();
  client.close();
}

}  // namespace lumacord::net
