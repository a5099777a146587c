// The child-process plumbing with small shell programs in the core's place: line splitting,
// ordered delivery, the end and its status, and "quit" answered by "bye".
#include "frontend/core_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace lumacord::frontend {
namespace {

using namespace std::chrono_literals;

// Collects what the callbacks deliver, with mu guarding lines and status. The callbacks keep a
// pointer to the recorder, so it must outlive the child: the tests declare it first and it is
// therefore destroyed last.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::optional<int> status;

  CoreChild::Options options(std::string script) {
    CoreChild::Options o;
    o.argv = {"/bin/sh", "-c", std::move(script)};
    o.onLine = [this](std::string_view l) {
      std::lock_guard lock(mu);
      // Stores a copy, because the view need not stay valid after the callback returns.
      lines.emplace_back(l);
      cv.notify_all();
    };
    o.onExit = [this](int s) {
      std::lock_guard lock(mu);
      status = s;
      cv.notify_all();
    };
    return o;
  }
  bool waitStatus() {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so an exit reported earlier is not missed; after
    // ten seconds the result is false.
    return cv.wait_for(lock, 10s, [&] { return status.has_value(); });
  }
  bool waitLines(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
};

TEST(CoreChild, SplitsOutputIntoLinesAndReportsTheEnd) {
  Recorder r;
  // The script gives "a", then "b" with its carriage return removed, then an empty line. The last
  // line has no newline and is delivered when the output ends; with 70000 more bytes it exceeds
  // the usual 64 KiB pipe buffer, so it has to be put together from several reads.
  auto c = CoreChild::start(r.options(
      R"(printf 'a\nb\r\n\nlast-without-newline'; head -c 70000 /dev/zero | tr '\0' x; exit 3)"));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ((*c)->waitExit(10s), 3);
  ASSERT_TRUE(r.waitStatus());
  std::lock_guard lock(r.mu);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], "a");
  EXPECT_EQ(r.lines[1], "b");
  EXPECT_EQ(r.lines[2], "");
  EXPECT_EQ(r.lines[3], "last-without-newline" + std::string(70000, 'x'));
  EXPECT_EQ(r.status, 3);
}

TEST(CoreChild, QuitIsAnsweredByByeAndTheEnd) {
  Recorder r;
  auto c = CoreChild::start(r.options(
      R"(while read -r l; do echo "got $l"; if [ "$l" = '{"cmd":"quit"}' ]; then echo '{"ev":"bye"}'; exit 0; fi; done)"));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->send(R"({"cmd":"state"})"));
  ASSERT_TRUE(r.waitLines(1));
  EXPECT_EQ((*c)->quit(10s), 0);
  std::lock_guard lock(r.mu);
  // No wait comes before this check, so quit must not return until the last lines have been
  // delivered.
  EXPECT_EQ(r.lines, (std::vector<std::string>{R"(got {"cmd":"state"})", R"(got {"cmd":"quit"})",
                                               R"({"ev":"bye"})"}));
  EXPECT_FALSE((*c)->send(R"({"cmd":"state"})"));  // nobody reads any more
}

TEST(CoreChild, AChildThatIgnoresQuitIsKilledAfterTheWait) {
  Recorder r;
  auto c = CoreChild::start(r.options("trap '' TERM; echo up; while :; do sleep 1; done"));
  ASSERT_TRUE(c);
  // The line "up" shows that the trap is in place; an earlier quit could meet a shell that still
  // obeys TERM.
  ASSERT_TRUE(r.waitLines(1));
  // Death by a signal is reported as the shell does it, 128 plus the signal number: 128 + 9 = 137
  // for SIGKILL.
  EXPECT_EQ((*c)->quit(100ms), 128 + SIGKILL);
}

TEST(CoreChild, AMissingProgramIsAnError) {
  CoreChild::Options o;
  o.argv = {"/nonexistent/lumacord-core"};
  auto c = CoreChild::start(std::move(o));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("/nonexistent/lumacord-core"), std::string::npos);
}

}  // namespace
}  // namespace lumacord::frontend
