// A session carries many independent byte streams between the client (the core) and the
// accepting side (the relay) over a changing set of tunnels. One lock guards the session, its
// streams and its tunnels; tunnel writers wait on one condition variable for work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mux/frame.h"
#include "mux/hello.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/event.h"

namespace lumacord::mux {

class Tunnel;

// Accepting side: reaches a stream's target. An error resets the stream.
using DialFn = std::function<Result<std::unique_ptr<net::Conn>>(std::string_view target)>;

// Remembered ids of ended streams are forgotten after this long.
inline constexpr std::chrono::seconds kClosedIdMemory{300};
inline constexpr std::chrono::seconds kTickerPeriod{1};
// The ticker repeats a stream's window announcement once the last one is older than this.
inline constexpr std::chrono::seconds kWindowRepeatAge{2};

struct SessionOptions {
  // Time of every decision (ticker, drainer, stall rule, samples); null means systemClock().
  // Connection deadlines always run on the real clock.
  Clock* clock = nullptr;
  // Accepting side only: reaches stream targets. Without it every dial fails.
  DialFn Dial;
  // Time to write one chunk to a stream's local connection.
  std::chrono::nanoseconds streamWriteTimeout = kStreamWriteTimeout;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Creates a session and starts its background tasks. client: this side opens streams.
  static std::shared_ptr<Session> NewSession(bool client, const SessionId& id,
                                             SessionOptions opts = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionId ID;
  const bool Client;

  // Client side: opens a stream to target (host:port, or a special target of the relay)
  // carried over conn, and returns at once. On success the session owns conn (moved from),
  // carries it and closes it; the peer dials the target, and if that fails a reset arrives
  // later and closes conn. On error conn is left untouched with the caller: "Sitzung beendet"
  // after Close(), or a target longer than a frame payload.
  [[nodiscard]] Status OpenStream(std::string_view target, std::unique_ptr<net::Conn>&& conn);

  // Resets every stream without telling the peer and drops all queued stream frames (for a
  // server that no longer holds this session). Control frames stay queued.
  void ResetStreams();

  int TunnelCount() const;
  int StreamCount() const;
  // When the last tunnel went away (the creation time until a first tunnel came and went).
  SteadyTime GoneSince() const;

  // Ends the session: no new streams or tunnels, every stream reset without a reset frame,
  // every tunnel killed, the background tasks stopped. Idempotent.
  void Close();

 private:
  friend class Tunnel;
  friend struct SessionTestPeer;

  Session(bool client, const SessionId& id, SessionOptions opts);
  void start();

  // Entry points of the tunnel code. REQUIRES: mu_ held.
  bool hasSeqLocked() const { return !retx_.empty() || !ready_.empty(); }
  Frame popSeqLocked();  // REQUIRES: hasSeqLocked()
  void handleSeqLocked(Frame&& f);
  void handleWindowLocked(const Frame& f);
  void handleResetLocked(const Frame& f);

  // Stream state changes. REQUIRES: mu_ held; the caller keeps st alive.
  void enqueueLocked(const std::shared_ptr<Stream>& st, std::uint8_t kind, Payload payload);
  void queueWinLocked(Stream& st);
  void resetLocked(Stream& st, bool sendReset);
  void finishLocked(Stream& st);
  void forgetStreamLocked(Stream& st);
  // Acts on the frame that is next in order. REQUIRES: f's sequence number is st->nextSeq.
  void deliverInOrderLocked(const std::shared_ptr<Stream>& st, Frame&& f);
  // Drops every queued sequenced frame (retx_ and the pend lists of ready_).
  void dropQueuedLocked();
  void tickLocked(SteadyTime now);

  // Tasks.
  void streamReader(std::shared_ptr<Stream> st);
  void streamWriter(std::shared_ptr<Stream> st);
  void dialStream(std::shared_ptr<Stream> st);
  void ticker(SteadyTime firstRound);

  void startStreamTask(void (Session::*task)(std::shared_ptr<Stream>), std::shared_ptr<Stream> st);

  // Constant after construction.
  const SessionOptions opts_;
  Clock& clock_;
  const SteadyTime epoch_;  // ping timestamps count nanoseconds from here
  Event stop_;              // fired by Close(): ends the ticker and the drainer

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable cond_;  // something to send or a window opened: tunnel writers wait
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;  // neither ended nor reset
  std::unordered_map<std::uint32_t, SteadyTime> closedIDs_;             // ended streams and when
  std::uint32_t nextID_ = 1;
  std::deque<Frame> retx_;                     // sequenced frames to send again, first
  std::deque<std::shared_ptr<Stream>> ready_;  // streams with pend frames, round robin
  std::uint64_t qBytes_ = 0;                   // sizes of frames in retx_ and ready streams' pend
  std::deque<Frame> ctrl_;                     // frameReset / frameWindow for any tunnel
  bool closed_ = false;
  SteadyTime goneSince_;
  SteadyTime drainUntil_{};         // end of the current drain phase; zero when none ran
  std::uint64_t tickerRounds_ = 0;  // completed ticker rounds (tests wait on it)
};

}  // namespace lumacord::mux
