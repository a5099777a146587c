// Frame reading: whatever bytes arrive, readFrame either fails or returns frames of a known
// type that encode back to exactly the bytes they were read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "byte_conn.h"
#include "mux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumacord;
  fuzzing::ByteConn conn({data, size});
  net::BufferedReader reader(conn, 131072);
  std::size_t at = 0;
  for (;;) {
    auto f = mux::readFrame(reader);
    if (!f) {
      if (f.error().is(ErrorKind::kBadFrame) && (data[at] == 0 || data[at] > 6)) return 0;
      if (!f.error().is(ErrorKind::kEof)) std::abort();
      return 0;
    }
    if (f->T < mux::frameSeq || f->T > mux::framePong) std::abort();
    if (at + f->size() > size) std::abort();
    std::uint8_t header[mux::kFrameHeaderBytes];
    mux::encodeHeader(*f, header);
    if (std::memcmp(header, data + at, sizeof header) != 0) std::abort();
    auto p = f->P.bytes();
    if (!p.empty() && std::memcmp(p.data(), data + at + sizeof header, p.size()) != 0) {
      std::abort();
    }
    at += f->size();
  }
}
