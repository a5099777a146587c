#include "core/app/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "e2e/temp_dir.h"

namespace lumacord::core {
namespace {

using lumacord::testing::TempDir;
using Status = LineReader::Status;

struct Read {
  std::vector<std::string> lines;
  Status end;
};

// Reads all of `input` (from a file) with the given line limit.
Read readAll(const std::string& input, size_t maxLine) {
  TempDir dir;
  std::string path = dir / "input";
  std::ofstream(path, std::ios::binary) << input;
  int fd = ::open(path.c_str(), O_RDONLY);
  LineReader r(fd, maxLine);
  Read out;
  std::string_view line;
  while ((out.end = r.next(&line)) == Status::kLine) out.lines.emplace_back(line);
  ::close(fd);
  return out;
}

TEST(LineReader, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string input;
    size_t maxLine;
    V lines;
    Status end;
  };
  const Case cases[] = {
      {"", 16, {}, Status::kEnd},
      {"a\nb\n", 16, {"a", "b"}, Status::kEnd},
      {"a\r\nb\r\r\n\r\n", 16, {"a", "b\r", ""}, Status::kEnd},
      {"a\n\nlast", 16, {"a", "", "last"}, Status::kEnd},
      {"last\r", 16, {"last"}, Status::kEnd},
      {"a\rb\n", 16, {"a\rb"}, Status::kEnd},
      // The limit counts the line feed: 15 bytes fit into 16, 16 do not.
      {std::string(15, 'x') + "\nok\n", 16, {std::string(15, 'x'), "ok"}, Status::kEnd},
      {"ok\n" + std::string(16, 'x') + "\nnever\n", 16, {"ok"}, Status::kTooLong},
      // A carriage return counts too: it is part of the line until removed.
      {std::string(15, 'x') + "\r\n", 16, {}, Status::kTooLong},
      // Without a line feed at the end, the same limit holds.
      {std::string(15, 'x'), 16, {std::string(15, 'x')}, Status::kEnd},
      {std::string(16, 'x'), 16, {}, Status::kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Read r = readAll(c.input, c.maxLine);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.end, c.end);
  }
}

// The real limit: the buffer grows from 64 KiB to 1 MiB.
TEST(LineReader, OneMebibyteLimit) {
  constexpr size_t kMax = LineReader::kMaxLine;
  std::string fits(kMax - 1, 'a');
  Read r = readAll("x\n" + fits + "\ny\n", kMax);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1].size(), kMax - 1);
  EXPECT_EQ(r.lines[2], "y");
  EXPECT_EQ(r.end, Status::kEnd);

  r = readAll("x\n" + std::string(kMax, 'a') + "\ny\n", kMax);
  EXPECT_EQ(r.lines, std::vector<std::string>{"x"});
  EXPECT_EQ(r.end, Status::kTooLong);
}

// Lines split across many small reads from a pipe are joined.
TEST(LineReader, PipeInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    std::string text = "{\"cmd\":\"state\"}\n" + std::string(100'000, 'z') + "\nend";
    for (size_t i = 0; i < text.size(); i += 777) {
      (void)!::write(w, text.data() + i, std::min<size_t>(777, text.size() - i));
    }
    ::close(w);
  });
  LineReader r(fds[0]);
  std::string_view line;
  std::vector<size_t> sizes;
  Status s;
  while ((s = r.next(&line)) == Status::kLine) sizes.push_back(line.size());
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(sizes, (std::vector<size_t>{15, 100'000, 3}));
  EXPECT_EQ(s, Status::kEnd);
}

TEST(LineReader, ReadFailure) {
  LineReader r(-1);
  std::string_view line;
  EXPECT_EQ(r.next(&line), Status::kFailed);
}

}  // namespace
}  // namespace lumacord::core
