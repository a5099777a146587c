/*
 * Checks the bytes an EventWriter hands its sink: one JSON object per event, keys sorted, closed
 * by a newline. Most tests use an in-memory sink that records each call, so they can count calls
 * as well as compare text. The last one shares a writer between threads and reads the lines back
 * from a pipe.
 */
#include "core/state/event_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace lumacord::core {
namespace {

// Collects what the writer hands its sink, one call per entry.
struct Capture {
  std::vector<std::string> calls;
  EventWriter::Sink sink() {
    // The sink keeps a pointer to this Capture, so the Capture must outlive the writer and stay
    // where it is.
    return [this](std::string_view line) { calls.emplace_back(line); };
  }
};

TEST(EventWriter, CompactSortedEscapedOneLine) {
  Capture cap;
  EventWriter w(cap.sink());
  w.emit(nlohmann::json{{"ev", "toast"},
                        {"msg", "<b>Grüße & \"Tschüss\"</b>\nzwei"},
                        {"boost", false},
                        {"pct", 4.5},
                        {"n", 2.0},
                        {"nested", {{"z", 1}, {"a", nullptr}}}});
  ASSERT_EQ(cap.calls.size(), 1u);
  EXPECT_EQ(
      cap.calls[0],
      R"({"boost":false,"ev":"toast","msg":"\u003cb\u003eGrüße \u0026 \"Tschüss\"\u003c/b\u003e\nzwei","n":2,"nested":{"a":null,"z":1},"pct":4.5})"
      "\n");
}

TEST(EventWriter, OrderedInputIsSortedToo) {
  Capture cap;
  EventWriter w(cap.sink());
  w.emit(nlohmann::ordered_json{{"ev", "state"}, {"boost", true}});
  ASSERT_EQ(cap.calls.size(), 1u);
  EXPECT_EQ(cap.calls[0], "{\"boost\":true,\"ev\":\"state\"}\n");
}

TEST(EventWriter, UnencodableEventIsDropped) {
  Capture cap;
  EventWriter w(cap.sink());
  // nlohmann's own dump would write NaN as null, so an empty capture shows that the whole event
  // was held back.
  w.emit(nlohmann::json{{"ev", "speed"}, {"mbps", std::nan("")}});
  EXPECT_TRUE(cap.calls.empty());
}

TEST(EventWriter, NothingFollowsTheLastEvent) {
  Capture cap;
  EventWriter w(cap.sink());
  w.emit(nlohmann::json{{"ev", "state"}});
  w.emitLast(nlohmann::json{{"ev", "bye"}});
  w.emit(nlohmann::json{{"ev", "state"}});
  w.emitLast(nlohmann::json{{"ev", "bye"}});
  EXPECT_EQ(cap.calls, (std::vector<std::string>{"{\"ev\":\"state\"}\n", "{\"ev\":\"bye\"}\n"}));
}

// Through a real pipe, concurrent events arrive as whole lines, never interleaved.
TEST(EventWriter, ConcurrentEventsAreWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EventWriter w(EventWriter::fdSink(fds[1]));
  constexpr int kThreads = 4, kEach = 200;
  std::string payload(3000, 'x');  // lines larger than one small write
  std::string got;
  // Must run alongside the writers: 4 * 200 lines of over 3000 bytes are about 2.4 MB, and a full
  // pipe would block them for good.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) w.emit(nlohmann::json{{"ev", "x"}, {"t", t}, {"p", payload}});
    });
  }
  for (auto& t : writers) t.join();
  ::close(fds[1]);
  // The reader ends when read returns 0, which needs the write end closed first; after this join
  // `got` needs no lock.
  reader.join();
  ::close(fds[0]);
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    auto ev = nlohmann::json::parse(got.substr(start, nl - start), nullptr, false);
    ASSERT_FALSE(ev.is_discarded()) << "line " << lines;
    EXPECT_EQ(ev["p"], payload);
  }
  // No partial line is left after the last newline.
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines, size_t{kThreads * kEach});
}

}  // namespace
}  // namespace lumacord::core
