// The far end of a tunnel as a test drives it: writes frames into the tunnel's connection and
// reads the frames the tunnel sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "mux/frame.h"
#include "net/buffered.h"
#include "net/conn.h"

namespace lumacord::mux::testing {

class FramePeer {
 public:
  explicit FramePeer(std::unique_ptr<net::Conn> c)
      : conn_(std::move(c)), r_(*conn_, 131072), w_(*conn_, 131072) {}

  // Writes the frames with one flush (so they arrive together).
  void send(const std::vector<Frame>& frames) {
    for (const Frame& f : frames) ASSERT_TRUE(writeFrame(w_, f));
    ASSERT_TRUE(w_.flush());
  }
  // The next frame the tunnel sent, waiting at most `limit`.
  Result<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    conn_->setReadDeadline(net::deadlineIn(limit));
    return readFrame(r_);
  }
  // The next frame of type t, skipping every other type.
  Result<Frame> nextOf(std::uint8_t t, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      auto f = next(limit);
      if (!f || f->T == t) return f;
    }
  }
  net::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  net::BufferedReader r_;
  net::BufferedWriter w_;
};

}  // namespace lumacord::mux::testing
