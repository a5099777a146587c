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
using LineStatus = LineReader::Status;

struct Read {
  std::vector<std::string> lines;
  LineStatus end;
};

// Reads all of `input` (from a file) with the given line limit.
Read readLines(const std::string& input, size_t maxLine) {
  TempDir dir;
  std::string path = dir / "input";
  std::ofstream(path, std::ios::binary) << input;
  int fd = ::open(path.c_str(), O_RDONLY);
  LineReader r(fd, maxLine);
  Read out;
  std::string_view line;
  while ((out.end = r.next(&line)) == LineStatus::kLine) out.lines.emplace_back(line);
  ::close(fd);
  return out;
}

TEST(LineReader, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string input;
    size_t maxLine;
    V lines;
    LineStatus end;
  };
  const Case cases[] = {
      {"", 16, {}, LineStatus::kEnd},
      {"a\nb\n", 16, {"a", "b"}, LineStatus::kEnd},
      {"a\r\nb\r\r\n\r\n", 16, {"a", "b\r", ""}, LineStatus::kEnd},
      {"a\n\nlast", 16, {"a", "", "last"}, LineStatus::kEnd},
      {"last\r", 16, {"last"}, LineStatus::kEnd},
      {"a\rb\n", 16, {"a\rb"}, LineStatus::kEnd},
      // The limit counts the line feed: 15 bytes fit into 16, 16 do not.
      {std::string(15, 'x') + "\nok\n", 16, {std::string(15, 'x'), "ok"}, LineStatus::kEnd},
      {"ok\n" + std::string(16, 'x') + "\nnever\n", 16, {"ok"}, LineStatus::kTooLong},
      // A carriage return counts too: it is part of the line until removed.
      {std::string(15, 'x') + "\r\n", 16, {}, LineStatus::kTooLong},
      // Without a line feed at the end, the same limit holds.
      {std::string(15, 'x'), 16, {std::string(15, 'x')}, LineStatus::kEnd},
      {std::string(16, 'x'), 16, {}, LineStatus::kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Read r = readLines(c.input, c.maxLine);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.end, c.end);
  }
}

// The real limit: the buffer grows from 64 KiB to 1 MiB.
TEST(LineReader, OneMebibyteLimit) {
  constexpr size_t kMax = LineReader::kMaxLine;
  std::string fits(kMax - 1, 'a');
  Read r = readLines("x\n" + fits + "\ny\n", kMax);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1].size(), kMax - 1);
  EXPECT_EQ(r.lines[2], "y");
  EXPECT_EQ(r.end, LineStatus::kEnd);

  r = readLines("x\n" + std::string(kMax, 'a') + "\ny\n", kMax);
  EXPECT_EQ(r.lines, std::vector<std::string>{"x"});
  EXPECT_EQ(r.end, LineStatus::kTooLong);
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
  LineStatus s;
  while ((s = r.next(&line)) == LineStatus::kLine) sizes.push_back(line.size());
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(sizes, (std::vector<size_t>{15, 100'000, 3}));
  EXPECT_EQ(s, LineStatus::kEnd);
}

TEST(LineReader, ReadFailure) {
  LineReader r(-1);
  std::string_view line;
  EXPECT_EQ(r.next(&line), LineStatus::kFailed);
}

}  // namespace
}  // namespace lumacord::core
