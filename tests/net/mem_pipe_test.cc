#include "net/mem_pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "net_helpers.h"

namespace lumacord::net {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::readString;
using testing::timed;

TEST(MemPipe, BytesFlowBothWays) {
  auto [a, b] = memPipe();
  ASSERT_TRUE(a->write(bytes("to b")));
  ASSERT_TRUE(b->write(bytes("to a")));
  EXPECT_EQ(readString(*b), "to b");
  EXPECT_EQ(readString(*a), "to a");
}

TEST(MemPipe, WriterBlocksAtCapacityUntilReadOrDeadline) {
  auto [a, b] = memPipe(8);
  ASSERT_TRUE(a->write(bytes("12345678")));
  a->setWriteDeadline(deadlineIn(50ms));
  Status st;
  auto took = timed([&] { st = a->write(bytes("9")); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kTimeout));
  EXPECT_GE(took, 50ms);

  a->setWriteDeadline(kNoDeadline);
  std::thread w([&] { EXPECT_TRUE(a->write(bytes("abcdefgh"))); });  // waits for room
  std::string got;
  while (got.size() < 16) got += readString(*b, 5);
  w.join();
  EXPECT_EQ(got, "12345678abcdefgh");
}

TEST(MemPipe, ReadDeadline) {
  auto [a, b] = memPipe();
  a->setReadDeadline(deadlineIn(30ms));
  std::uint8_t x;
  auto r = a->read({&x, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
}

TEST(MemPipe, HalfCloseThenClose) {
  auto [a, b] = memPipe();
  ASSERT_TRUE(a->write(bytes("tail")));
  ASSERT_TRUE(a->closeWrite());
  EXPECT_FALSE(a->write(bytes("more")));
  EXPECT_EQ(readString(*b), "tail");
  std::uint8_t x;
  EXPECT_EQ(b->read({&x, 1}).value_or(99), 0u);  // end of stream after the buffered bytes
  ASSERT_TRUE(b->write(bytes("answer")));        // the other direction still works
  EXPECT_EQ(readString(*a), "answer");

  b->close();
  EXPECT_EQ(a->read({&x, 1}).value_or(99), 0u);  // closing is end of stream for the peer
  auto r = b->read({&x, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kClosed));
}

TEST(MemPipe, WritesFailOnceThePeerClosed) {
  auto [a, b] = memPipe();
  ASSERT_TRUE(a->write(bytes("unread")));
  b->close();
  auto w = a->write(bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrorKind::kClosed));
}

TEST(MemPipe, CloseWakesBlockedReaderOnBothEnds) {
  auto [a, b] = memPipe();
  Result<size_t> ra, rb;
  std::thread ta([&] {
    std::uint8_t x;
    ra = a->read({&x, 1});
  });
  std::thread tb([&] {
    std::uint8_t x;
    rb = b->read({&x, 1});
  });
  std::this_thread::sleep_for(30ms);
  a->close();
  ta.join();
  tb.join();
  ASSERT_FALSE(ra);
  EXPECT_TRUE(ra.error().is(ErrorKind::kClosed));
  ASSERT_TRUE(rb);
  EXPECT_EQ(*rb, 0u);  // the peer of a closed end sees end of stream
}

}  // namespace
}  // namespace lumacord::net
