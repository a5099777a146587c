// The tasks of one stream: the reader (local connection -> frames), the writer (frames ->
// local connection) and, on the accepting side, the dial of the target, which starts the
// other two once the connection is there. None of them holds the session lock while it reads,
// writes or dials; after each such step it takes the lock again and looks at `dead` first.
#include <vector>

#include "mux/session.h"

namespace lumacord::mux {

void Session::streamReader(std::shared_ptr<Stream> st) {
  net::Conn* conn;
  {
    MutexLock lock(mu_);
    conn = st->conn.get();  // present before this task starts, never replaced
  }
  std::vector<std::uint8_t> buf(kReadChunkBytes);
  std::size_t chunk = kFirstChunkBytes;
  for (;;) {
    auto n = conn->read(std::span(buf).first(chunk));
    chunk = kReadChunkBytes;
    if (n && *n > 0) {
      Payload payload = Payload::copyOf({buf.data(), *n});
      MutexLock lock(mu_);
      // The window is checked after the read, so one chunk beyond it may be outstanding.
      // peerDel never exceeds sentBytes (handleWindowLocked), so the difference is exact.
      // So is the session's send budget, shared by all streams.
      for (;;) {
        if (st->dead) return;
        if (st->sentBytes - st->peerDel > kStreamWindowBytes ||
            st->unreportedSizes.size() >= kMaxSendFrames) {
          lock.wait(st->sendCond);
        } else if (sendBudgetFullLocked()) {
          ++budgetWaiters_;
          lock.wait(budgetCond_);
          --budgetWaiters_;
        } else {
          break;
        }
      }
      enqueueLocked(st, kindData, std::move(payload));
      st->dataSeqEnd = st->sendSeq;
      st->sentBytes += *n;
      st->unreportedSizes.push_back(static_cast<std::uint16_t>(*n));
      continue;
    }
    MutexLock lock(mu_);
    if (st->dead) return;  // our own reset closed conn
    if (n) {               // end of stream
      enqueueLocked(st, kindFin, {});
      st->readDone = true;
      finishLocked(*st);
    } else {
      resetLocked(*st, true);
    }
    return;
  }
}

void Session::streamWriter(std::shared_ptr<Stream> st) {
  MutexLock lock(mu_);
  for (;;) {
    if (st->dead) return;
    if (!st->conn || st->outq.empty()) {
      lock.wait(st->outCond);
      continue;
    }
    Frame f = std::move(st->outq.front());
    st->outq.pop_front();
    net::Conn& conn = *st->conn;
    lock.unlock();

    // The deadline of an earlier chunk may have passed long ago; each step gets its own.
    conn.setWriteDeadline(net::deadlineIn(opts_.streamWriteTimeout));
    if (f.K == kindFin) {
      // The local side reads end of stream but may still send.
      if (conn.canCloseWrite()) (void)conn.closeWrite();
      lock.lock();
      if (st->dead) return;  // the reset dropped what the stream held
      releaseHeldLocked(*st, f);
      st->writeDone = true;
      finishLocked(*st);
      return;
    }
    Status written = conn.write(f.P.bytes());
    lock.lock();
    if (st->dead) return;  // the reset dropped what the stream held
    releaseHeldLocked(*st, f);
    if (!written) {
      resetLocked(*st, true);
      return;
    }
    st->delivered += f.P.size();
    ++st->deliveredFrames;
    if (st->delivered - st->winSent >= kWindowStepBytes || st->outq.empty() ||
        st->deliveredFrames - st->winFrames >= kWindowStepFrames) {
      queueWinLocked(*st);
    }
  }
}

void Session::dialStream(std::shared_ptr<Stream> st) {
  std::string target;
  {
    MutexLock lock(mu_);
    target = st->target;
  }
  Result<std::unique_ptr<net::Conn>> dialled =
      opts_.Dial ? opts_.Dial(target) : fail("keine Verbindung zum Ziel möglich");
  MutexLock lock(mu_);
  dialEndedLocked(*st);
  if (st->dead) {
    lock.unlock();
    if (dialled && *dialled) (*dialled)->close();
    return;
  }
  if (!dialled || !*dialled) {
    resetLocked(*st, true);
    return;
  }
  st->conn = std::move(*dialled);
  // The writer takes the frames that came meanwhile. A reader that cannot start leaves a
  // writer that the reset ends.
  if (!startStreamTask(&Session::streamWriter, st) ||
      !startStreamTask(&Session::streamReader, st)) {
    resetLocked(*st, true);
  }
}

}  // namespace lumacord::mux
