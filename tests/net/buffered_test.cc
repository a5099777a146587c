#include "net/buffered.h"

#include <gtest/gtest.h>

#include "net/mem_pipe.h"
#include "net_helpers.h"

namespace lumacord::net {
namespace {

using testing::bytes;

TEST(BufferedReader, PeekReadFullAndTakeBuffered) {
  auto [a, b] = memPipe();
  ASSERT_TRUE(a->write(bytes("\x05hello world")));
  BufferedReader r(*b, 64);
  auto first = r.peek(1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0x05);
  EXPECT_GE(r.buffered(), 1u);
  std::uint8_t head[6];
  ASSERT_TRUE(r.readFull(head));
  EXPECT_EQ(std::string(head, head + 6), "\x05hello");
  Bytes rest = r.takeBuffered();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), " world");
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(BufferedReader, EndOfStreamBeforeAndInsideAFullRead) {
  {
    auto [a, b] = memPipe();
    ASSERT_TRUE(a->closeWrite());
    BufferedReader r(*b, 16);
    std::uint8_t buf[4];
    auto st = r.readFull(buf);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "EOF");
  }
  {
    auto [a, b] = memPipe();
    ASSERT_TRUE(a->write(bytes("ab")));
    ASSERT_TRUE(a->closeWrite());
    BufferedReader r(*b, 16);
    std::uint8_t buf[4];
    auto st = r.readFull(buf);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::kEof));
    EXPECT_EQ(st.error().text, "unexpected EOF");
  }
}

TEST(BufferedReader, PeekSlidesDataToMakeRoom) {
  auto [a, b] = memPipe();
  BufferedReader r(*b, 8);
  ASSERT_TRUE(a->write(bytes("0123456789abcdef")));
  std::uint8_t six[6];
  ASSERT_TRUE(r.readFull(six));
  auto p = r.peek(8);  // 2 bytes left in the buffer at the end; needs to slide
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(std::string(p->begin(), p->end()), "6789abcd");
}

TEST(BufferedWriter, HoldsUntilFlushOrFull) {
  auto [a, b] = memPipe();
  BufferedWriter w(*a, 8);
  ASSERT_TRUE(w.write(bytes("abc")));
  EXPECT_EQ(w.pending(), 3u);
  ASSERT_TRUE(w.write(bytes("defghij")));  // does not fit: flushes "abc" first
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(testing::readString(*b), "abcdefghij");
}

}  // namespace
}  // namespace lumacord::net
