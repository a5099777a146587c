// Frames of the bonding protocol: the unit that tunnels carry. A frame is a 16-byte header
// (type, kind, payload length, stream id, argument; big-endian, no padding) followed by the
// payload. Reading and writing go through the tunnel's buffered reader and writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "net/buffered.h"
#include "util/error.h"

namespace lumacord::mux {

// Frame types; only these numbers travel. Types 2 to 6 are control frames: never counted in
// acknowledgements and never retransmitted.
inline constexpr std::uint8_t frameSeq = 1;     // sequenced stream frame (kind below)
inline constexpr std::uint8_t frameReset = 2;   // the sender abandoned the stream
inline constexpr std::uint8_t frameWindow = 3;  // A = payload bytes delivered so far
inline constexpr std::uint8_t frameAck = 4;     // A = sizes of type-1 frames received (tunnel)
inline constexpr std::uint8_t framePing = 5;    // A = sender's clock, echoed by the pong
inline constexpr std::uint8_t framePong = 6;    // A = the ping's A

// Kinds of a frameSeq.
inline constexpr std::uint8_t kindData = 0;
inline constexpr std::uint8_t kindOpen = 1;  // payload: the target text
inline constexpr std::uint8_t kindFin = 2;

inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kMaxPayloadBytes = 65535;  // bound of the 16-bit length field

// Immutable payload bytes shared by every copy of a frame. A frame sent on one tunnel sits in
// that tunnel's unacknowledged list while the tunnel writer may still be writing it; after a
// stall the same frame also travels on another tunnel. Sharing keeps the bytes alive for all
// of them without copying.
class Payload {
 public:
  Payload() = default;
  // A fresh copy of bytes.
  static Payload copyOf(std::span<const std::uint8_t> bytes);
  // n uninitialised bytes and the span through which the creator fills them before the
  // payload is shared.
  static std::pair<Payload, std::span<std::uint8_t>> allocate(std::size_t n);

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  Payload(std::shared_ptr<const std::uint8_t[]> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Bytes of storage a payload of n bytes occupies: n, or a whole pooled block (a read chunk
// and its count) for payloads from just over half a chunk up to a chunk. The count, the
// allocator's own headers and the frame around it are a frame's fixed overhead.
std::size_t payloadStorageBytes(std::size_t n);

struct Frame {
  std::uint8_t T = 0;        // type
  std::uint8_t K = 0;        // kind; frameSeq only, zero otherwise
  std::uint32_t Stream = 0;  // stream id; zero for the tunnel-level types 4, 5, 6
  std::uint64_t A = 0;       // the type's numeric argument
  Payload P;                 // empty in every type but frameSeq

  // Payload length plus the header: the unit of every byte count of the protocol.
  std::uint64_t size() const { return P.size() + kFrameHeaderBytes; }
};

// "ungültiges Paket": a frame type outside 1 to 6. Kind ErrorKind::kBadFrame.
Error errBadFrame();

// Header of f in wire layout. REQUIRES: f.P.size() <= kMaxPayloadBytes.
void encodeHeader(const Frame& f, std::span<std::uint8_t, kFrameHeaderBytes> out);

// Writes the header and then the payload (if any) into w; does not flush. A payload above
// kMaxPayloadBytes is refused before anything is written.
[[nodiscard]] Status writeFrame(net::BufferedWriter& w, const Frame& f);

// Reads one whole frame. Read errors (an end of stream inside a header or payload included)
// are returned unchanged; a type outside 1 to 6 gives errBadFrame() without reading its
// payload, after which the stream position is undefined and the caller ends the tunnel.
[[nodiscard]] Result<Frame> readFrame(net::BufferedReader& r);

}  // namespace lumacord::mux
