// One stream of a session: a proxied TCP connection carried as numbered frames, with its
// send window, its in-order reassembly and its two directions that end separately.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "mux/frame.h"
#include "net/conn.h"
#include "util/event.h"

namespace lumacord::mux {

// Bytes read from a local connection per data frame.
inline constexpr std::size_t kReadChunkBytes = 16384;
// ... and for a stream's first data frame: the peer can use the start of an answer once its
// first frame is in, and a short frame crosses a busy link in well under a millisecond.
inline constexpr std::size_t kFirstChunkBytes = 1024;
// Payload bytes a stream may have queued or in flight that the peer has not reported
// delivered. The reader checks after a chunk was read, so one chunk more can be outstanding.
inline constexpr std::uint64_t kStreamWindowBytes = 4 * 1024 * 1024;
// Delivered bytes after which the writer announces a window (also when its queue runs dry).
inline constexpr std::uint64_t kWindowStepBytes = 128 * 1024;
// A stream's first bytes are quick: its open frame and the frames queued while it had sent
// fewer than this many payload bytes (a request, a short answer, the start of any transfer).
// They go on the lanes (see Tunnel::takesQuickLocked), not behind bulk data.
inline constexpr std::uint64_t kQuickStreamBytes = 65536;
// Time to write one chunk to the local connection before the stream is reset.
inline constexpr std::chrono::seconds kStreamWriteTimeout{120};

// What one frame held or queued costs beside its payload's storage (payloadStorageBytes):
// its header, the container entry that holds it and the payload's count and allocator
// headers. Measured on x86-64 with glibc: 159 bytes for a one-byte frame held out of order
// (an 80-byte map node, a 48-byte payload block, allocator rounding), 106 for one in a
// deque, 123 for one in a tunnel's unacknowledged list. Every held and queued byte count of
// a session charges it, so that small frames cannot hold memory far beyond their count.
inline constexpr std::uint64_t kFrameOverheadBytes = 192;
// What a frame held or queued is charged: its payload's storage and kFrameOverheadBytes.
inline std::uint64_t frameCostBytes(const Frame& f) {
  return payloadStorageBytes(f.P.size()) + kFrameOverheadBytes;
}

// Data frames a stream may have queued or in flight that the peer has not reported
// delivered (a frame counts until a window frame covers its last byte); the reader waits
// before it queues more. Keeps a stream of small frames within the peer's frame limits.
inline constexpr std::size_t kMaxSendFrames = 2048;
// The writer also announces the window after this many frames written since the last
// announcement, so that a sender of small frames is not held at kMaxSendFrames for long.
inline constexpr std::uint64_t kWindowStepFrames = kMaxSendFrames / 4;

// What a stream accepts from its peer before it resets the stream.
// Frames held (out of order, or in order and not yet written out): a peer that keeps to
// kMaxSendFrames holds at most that many data frames here and its fin; the rest is room.
// A frame further ahead of the next expected sequence number than this cannot come from it
// either: every frame from there on is one it has not seen reported delivered.
inline constexpr std::size_t kMaxHeldFrames = kMaxSendFrames + 64;
inline constexpr std::uint32_t kMaxSeqAhead = kMaxHeldFrames;
// Cost of the frames held (frameCostBytes). A peer that keeps to the window has at most
// kStreamWindowBytes + kReadChunkBytes payload bytes outstanding, in at most kMaxSendFrames
// frames. Their storage is at most twice their payload plus 256 bytes for each frame that
// takes a pooled block (a whole block for a payload of just over half a chunk, so at most
// 518 of them), under 2 * kStreamWindowBytes + 164 KiB; the rest is an open frame's target
// and headroom. Frames without payload (an open without target, a fin) come at most twice
// per stream from a well-behaved peer.
inline constexpr std::uint64_t kMaxHeldBytes =
    2 * kStreamWindowBytes + 512 * 1024 + kMaxHeldFrames * kFrameOverheadBytes;
inline constexpr int kMaxEmptyFrames = 4;
// A gap (frames held behind a missing sequence number) that stays open this long resets the
// stream: the missing frame is retransmitted within seconds on any live tunnel.
inline constexpr std::chrono::seconds kMaxGapAge{30};

// All fields are guarded by the owning session's lock (Session::mu_), including the condition
// variables, which wait on that lock. Shared by the session's maps and the stream's tasks.
struct Stream {
  explicit Stream(std::uint32_t streamId) : id(streamId) {}

  const std::uint32_t id;
  std::string target;  // accepting side: from the open frame
  // The local connection; set once (client: at creation; accepting side: after the dial),
  // then never replaced, so tasks may use the object outside the lock while the stream lives.
  std::unique_ptr<net::Conn> conn;

  // Sending side (local connection -> peer).
  std::uint32_t sendSeq = 0;         // sequence number of the next queued frame
  std::uint64_t sentBytes = 0;       // payload bytes queued as data frames
  std::uint64_t peerDel = 0;         // largest delivered count the peer reported
  std::deque<Frame> pend;            // frames waiting to be sent, in sequence order
  std::size_t quickPend = 0;         // of pend, the first ones are quick (kQuickStreamBytes)
  bool inReady = false;              // the stream is in the session's ready list
  std::condition_variable sendCond;  // wakes the reader: window opened, stream ended
  // Payload sizes of the data frames queued whose end the peer has not reported delivered,
  // oldest first: the frames that count towards kMaxSendFrames. Two bytes each, as a peer
  // that never reports keeps all of them.
  std::deque<std::uint16_t> unreportedSizes;
  std::uint64_t reportedBytes = 0;  // payload bytes queued before the first of them
  // Sequence number after the last data frame queued. A stream's data frames are numbered
  // one after another, so those before dataSeqEnd - unreportedSizes.size() are the ones the
  // peer reported delivered.
  std::uint32_t dataSeqEnd = 0;
  // Has the peer reported the data frame with sequence number q delivered (written to its
  // connection, so received)? Such a frame never needs to be sent again.
  bool reportedDelivered(std::uint32_t q) const {
    return std::uint64_t{q} + unreportedSizes.size() < dataSeqEnd;
  }

  // Receiving side (peer -> local connection).
  std::uint32_t nextSeq = 0;           // next sequence number expected from the peer
  std::map<std::uint32_t, Frame> ooo;  // received frames not yet in order
  std::deque<Frame> outq;              // data and fin frames in order, to be written
  std::condition_variable outCond;     // wakes the writer
  std::uint64_t delivered = 0;         // payload bytes written to conn
  std::uint64_t deliveredFrames = 0;   // data frames written to conn
  std::uint64_t winSent = 0;           // delivered value last announced
  std::uint64_t winFrames = 0;         // deliveredFrames at that announcement
  SteadyTime winAt{};                  // when that announcement was queued
  std::uint64_t heldBytes = 0;         // cost of the frames held (frameCostBytes)
  std::size_t heldFrames = 0;          // frames accepted and not yet written or consumed
  SteadyTime gapSince{};               // when nextSeq began to be waited for; ooo non-empty
  int emptyFrames = 0;                 // frames without payload accepted over the stream's life

  bool opened = false;      // accepting side: the open frame has come (the dial follows)
  SteadyTime createdAt{};   // accepting side: when its first frame came
  bool budgeted = false;    // holds one stream of the session's shared budget
  bool dialQueued = false;  // accepting side: waits in the session's queue for a dial slot
  bool dialing = false;     // accepting side: the dial of the target has not returned
  bool readDone = false;    // conn reached its end; the fin is queued
  bool writeDone = false;   // the peer's fin was applied
  bool dead = false;        // finished or reset; every task of the stream stops
};
static_assert(kReadChunkBytes <= UINT16_MAX, "Stream::unreportedSizes holds read sizes");

}  // namespace lumacord::mux
