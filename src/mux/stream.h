// One stream of a session: a proxied TCP connection carried as numbered frames, with its
// send window, its in-order reassembly and its two directions that end separately.
#pragma once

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

// What a stream accepts from its peer before it resets the stream. A peer that keeps to the
// window never has more than kStreamWindowBytes + kReadChunkBytes payload bytes received and
// not yet written out (each counted once a frame is accepted, released once written); the
// limit adds 112 KiB of headroom, room for an open frame's target among them. Every data
// frame carries at least one byte, so the same number bounds how far ahead of the next
// expected sequence number a frame may be. Frames without payload (an open without target, a
// fin) come at most twice per stream from a well-behaved peer.
inline constexpr std::uint64_t kMaxHeldBytes = kStreamWindowBytes + 128 * 1024;
inline constexpr std::uint32_t kMaxSeqAhead = static_cast<std::uint32_t>(kMaxHeldBytes);
inline constexpr int kMaxEmptyFrames = 4;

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

  // Receiving side (peer -> local connection).
  std::uint32_t nextSeq = 0;           // next sequence number expected from the peer
  std::map<std::uint32_t, Frame> ooo;  // received frames not yet in order
  std::deque<Frame> outq;              // data and fin frames in order, to be written
  std::condition_variable outCond;     // wakes the writer
  std::uint64_t delivered = 0;         // payload bytes written to conn
  std::uint64_t winSent = 0;           // delivered value last announced
  SteadyTime winAt{};                  // when that announcement was queued
  std::uint64_t heldBytes = 0;         // payload bytes accepted and not yet written or consumed
  int emptyFrames = 0;                 // frames without payload accepted over the stream's life

  bool opened = false;     // accepting side: the open frame has come (tasks run from then on)
  SteadyTime createdAt{};  // accepting side: when its first frame came
  bool budgeted = false;   // holds one stream of the session's shared budget
  bool dialing = false;    // accepting side: the dial of the target is under way
  bool readDone = false;   // conn reached its end; the fin is queued
  bool writeDone = false;  // the peer's fin was applied
  bool dead = false;       // finished or reset; every task of the stream stops
};

}  // namespace lumacord::mux
