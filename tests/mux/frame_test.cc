/*
 * Checks the byte form of mux frames in both directions: frames become bytes through writeFrame
 * and come back through readFrame, and malformed or cut input must end in the right error. The
 * helpers work over in-memory pipes. encode turns frames into bytes, and ByteSource serves any
 * bytes, whole or damaged, to a reader and then ends the stream. Everything runs on one thread, so
 * each pipe must hold all its data before reading starts.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/mem_pipe.h"
#include "test_conns.h"

namespace lumacord::mux {
namespace {

using testing::text;

// Bytes written by a sequence of frames.
Bytes encode(const std::vector<Frame>& frames) {
  // Nothing reads until all frames are written, so the pipe gets 1 MiB, far more than any test
  // here encodes. With too small a buffer the flush would wait forever.
  auto [a, b] = net::memPipe(1 << 20);
  {
    net::BufferedWriter w(*a, 131072);
    for (const Frame& f : frames) EXPECT_TRUE(writeFrame(w, f));
    EXPECT_TRUE(w.flush());
  }
  // readAll returns only at the end of the stream, so the writing end is closed first.
  a->close();
  std::string all = testing::readAll(*b);
  return Bytes(all.begin(), all.end());
}

// A reader over fixed bytes followed by end of stream.
struct ByteSource {
  explicit ByteSource(const Bytes& bytes) {
    // Room for all the bytes lets the write finish before anyone reads. The extra one keeps the
    // capacity above zero for empty input.
    auto [w, r] = net::memPipe(bytes.size() + 1);
    EXPECT_TRUE(w->write(bytes));
    w->close();
    conn = std::move(r);
    reader = std::make_unique<net::BufferedReader>(*conn, 131072);
  }
  // The reader holds a reference to the connection, so it is declared after it and therefore
  // destroyed first.
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<net::BufferedReader> reader;
};

Frame frame(std::uint8_t t, std::uint8_t k, std::uint32_t stream, std::uint64_t a,
            std::string_view payload = {}) {
  return Frame{t, k, stream, a, Payload::copyOf(asBytes(payload))};
}

TEST(Frame, HeaderLayoutIsBigEndianWithoutPadding) {
  Bytes got = encode({frame(frameSeq, kindOpen, 0x01020304, 0x1122334455667788, "ab")});
  // Type, kind, two bytes of payload length, four of stream, eight of A, then the payload: 16
  // header bytes in all. The numbers have a different value in every byte, so a swapped order
  // would show.
  Bytes want = {1,    1,    0,    2,    0x01, 0x02, 0x03, 0x04, 0x11,
                0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 'a',  'b'};
  EXPECT_EQ(got, want);
  EXPECT_EQ(frame(frameSeq, kindData, 1, 0, "ab").size(), 18u);
}

TEST(Frame, EveryTypeRoundTrips) {
  // The values probe the field widths: the ack number needs 48 bits and would come back changed if
  // A were cut to 32.
  std::vector<Frame> frames = {
      frame(frameSeq, kindData, 7, 3, std::string(16384, 'x')),
      frame(frameSeq, kindOpen, 7, 0, "example.org:443"),
      frame(frameSeq, kindFin, 7, 4),
      frame(frameReset, 0, 9, 0),
      frame(frameWindow, 0, 9, 131072),
      frame(frameAck, 0, 0, 0xFFFFFFFFFFFFull),
      frame(framePing, 0, 0, 123456789),
      frame(framePong, 0, 0, 123456789),
  };
  ByteSource src(encode(frames));
  for (const Frame& want : frames) {
    auto got = readFrame(*src.reader);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->T, want.T);
    EXPECT_EQ(got->K, want.K);
    EXPECT_EQ(got->Stream, want.Stream);
    EXPECT_EQ(got->A, want.A);
    EXPECT_EQ(text(got->P.bytes()), text(want.P.bytes()));
  }
  auto end = readFrame(*src.reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::kEof));
}

TEST(Frame, DecodingTable) {
  // Builds a header by hand, so that it can announce things writeFrame would not write. A length
  // of 16384 is 0x4000, which gives the bytes 0x40 and 0x00.
  auto header = [](std::uint8_t t, std::uint16_t len) {
    Bytes h(16, 0);
    h[0] = t;
    h[2] = static_cast<std::uint8_t>(len >> 8);
    h[3] = static_cast<std::uint8_t>(len);
    return h;
  };
  // Adds payload bytes without touching the announced length, so the two can disagree.
  auto with = [](Bytes b, std::size_t extra) {
    b.resize(b.size() + extra, 'p');
    return b;
  };
  struct Case {
    std::string name;
    Bytes input;
    bool ok;
    ErrorKind kind;  // when !ok
    std::string errorText;
  };
  std::vector<Case> cases = {
      {"type 0", header(0, 0), false, ErrorKind::kBadFrame, "ungültiges Paket"},
      {"type 7", header(7, 0), false, ErrorKind::kBadFrame, "ungültiges Paket"},
      {"type 255 with payload", with(header(255, 4), 4), false, ErrorKind::kBadFrame,
       "ungültiges Paket"},
      {"pong, empty", header(framePong, 0), true, {}, {}},
      {"seq, 16384 bytes", with(header(frameSeq, 16384), 16384), true, {}, {}},
      {"seq, 16384 announced, 100 sent", with(header(frameSeq, 16384), 100), false, ErrorKind::kEof,
       "unexpected EOF"},
      {"seq, 10 announced, none sent", header(frameSeq, 10), false, ErrorKind::kEof,
       "unexpected EOF"},
      {"header cut after 5 bytes", Bytes(5, 1), false, ErrorKind::kEof, "unexpected EOF"},
      {"nothing at all", Bytes{}, false, ErrorKind::kEof, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource src(c.input);
    auto f = readFrame(*src.reader);
    ASSERT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().text);
    if (!c.ok) {
      EXPECT_EQ(f.error().kind, c.kind);
      // A stream that ends between frames and one that ends inside a frame share the kind kEof.
      // Only the text tells them apart: "EOF" against "unexpected EOF".
      EXPECT_EQ(f.error().text, c.errorText);
    }
  }
}

TEST(Frame, EmptyPayloadConsumesExactlySixteenBytes) {
  Bytes two = encode({frame(framePong, 0, 0, 5), frame(frameSeq, kindData, 3, 1, "next")});
  ASSERT_EQ(two.size(), 16u + 20u);  // writeFrame of an empty payload writes 16 bytes
  ByteSource src(two);
  auto pong = readFrame(*src.reader);
  ASSERT_TRUE(pong);
  // A read that took even one byte too many here would shift the header of the next frame.
  EXPECT_TRUE(pong->P.empty());
  EXPECT_EQ(pong->A, 5u);
  auto next = readFrame(*src.reader);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Stream, 3u);
  EXPECT_EQ(text(next->P.bytes()), "next");
}

TEST(Frame, EveryTruncationFailsCleanlyAtTheCutFrame) {
  std::vector<Frame> frames = {frame(frameSeq, kindOpen, 1, 0, "host:80"),
                               frame(frameAck, 0, 0, 99),
                               frame(frameSeq, kindData, 1, 1, std::string(300, 'd'))};
  Bytes all = encode(frames);
  std::vector<std::size_t> ends;  // offset after each frame
  std::size_t at = 0;
  // The frames take 23, 16 and 316 bytes, so the offsets are 23, 39 and 355.
  for (const Frame& f : frames) ends.push_back(at += f.size());
  // At cut 30, one frame ends within the data, so one read succeeds and the next finds only 7
  // bytes of a header. At cut 39 two succeed and the third meets a clean end. Both count as kEof,
  // so only the kind is checked.
  for (std::size_t cut = 0; cut < all.size(); ++cut) {
    SCOPED_TRACE(cut);
    ByteSource src(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    for (std::size_t i = 0; i < whole; ++i) ASSERT_TRUE(readFrame(*src.reader));
    auto last = readFrame(*src.reader);
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().is(ErrorKind::kEof));
  }
}

TEST(Frame, OversizedPayloadIsRefusedBeforeWriting) {
  auto [a, b] = net::memPipe();
  net::BufferedWriter w(*a, 1024);
  Frame f = frame(frameSeq, kindData, 1, 0, std::string(kMaxPayloadBytes + 1, 'x'));
  EXPECT_FALSE(writeFrame(w, f));
  // Not even the header may be queued: a header without its payload would make the other side
  // misread everything sent after it.
  EXPECT_EQ(w.pending(), 0u);
}

}  // namespace
}  // namespace lumacord::mux
