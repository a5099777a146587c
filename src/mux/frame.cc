#include "mux/frame.h"

#include <cstring>

namespace lumacord::mux {
namespace {

void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getBig(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Payload Payload::copyOf(std::span<const std::uint8_t> bytes) {
  auto [p, fill] = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(fill.data(), bytes.data(), bytes.size());
  return p;
}

std::pair<Payload, std::span<std::uint8_t>> Payload::allocate(std::size_t n) {
  if (n == 0) return {Payload(), {}};
  // One allocation for the bytes and the count; no zero-fill, the creator writes them all.
  std::shared_ptr<std::uint8_t[]> data = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  std::span<std::uint8_t> fill(data.get(), n);
  return {Payload(std::move(data), n), fill};
}

Error errBadFrame() { return Error(ErrorKind::kBadFrame, "ungültiges Paket"); }

void encodeHeader(const Frame& f, std::span<std::uint8_t, kFrameHeaderBytes> out) {
  out[0] = f.T;
  out[1] = f.K;
  putU16(&out[2], static_cast<std::uint16_t>(f.P.size()));
  putU32(&out[4], f.Stream);
  putU64(&out[8], f.A);
}

Status writeFrame(net::BufferedWriter& w, const Frame& f) {
  if (f.P.size() > kMaxPayloadBytes) return fail("frame payload larger than 65535 bytes");
  std::uint8_t header[kFrameHeaderBytes];
  encodeHeader(f, header);
  if (auto st = w.write(header); !st) return st;
  if (f.P.empty()) return {};
  return w.write(f.P.bytes());
}

Result<Frame> readFrame(net::BufferedReader& r) {
  std::uint8_t h[kFrameHeaderBytes];
  if (auto st = r.readFull(h); !st) return fail(st.error());
  Frame f;
  f.T = h[0];
  f.K = h[1];
  if (f.T == 0 || f.T > framePong) return fail(errBadFrame());
  auto len = static_cast<std::size_t>(getBig(&h[2], 2));
  f.Stream = static_cast<std::uint32_t>(getBig(&h[4], 4));
  f.A = getBig(&h[8], 8);
  if (len > 0) {
    auto [payload, fill] = Payload::allocate(len);
    if (auto st = r.readFull(fill); !st) {
      // The header promised more: an end of stream here is never a clean end.
      if (st.error().is(ErrorKind::kEof)) return fail(ErrorKind::kEof, "unexpected EOF");
      return fail(st.error());
    }
    f.P = std::move(payload);
  }
  return f;
}

}  // namespace lumacord::mux
