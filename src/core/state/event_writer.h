// The event writer: every event of the core leaves through here as one JSON line.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumacord::core {

// Any task may emit; outMu makes every event one whole line, never interleaved with another.
// outMu is innermost: nothing else is locked while it is held, so callers may hold their own
// locks while emitting.
class EventWriter {
 public:
  // Receives the bytes of one line including its line feed, under outMu. Must write them all
  // (or fail) before returning; failures are the sink's to ignore.
  using Sink = std::function<void(std::string_view line)>;

  explicit EventWriter(Sink sink);
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // A sink writing to a file descriptor (standard output in the program). Write errors are
  // ignored: the core takes no step of its own when its output breaks.
  static Sink fdSink(int fd);

  // Encodes ev compactly (members in byte order, < > & escaped) and writes it with a line
  // feed; the line is on its way when emit returns. An event that cannot be encoded (a
  // non-finite number) is dropped. After emitLast, events are dropped.
  void emit(const nlohmann::json& ev);
  void emit(const nlohmann::ordered_json& ev);

  // Emits ev as the final event: every later emit is dropped, so nothing follows it even
  // when other tasks are still running.
  void emitLast(const nlohmann::json& ev);

 private:
  void writeLine(std::optional<std::string> line, bool last);

  const Sink sink_;  // constant after construction

  std::mutex outMu_;     // guards the sink and closed_
  bool closed_ = false;  // guarded by outMu_
};

}  // namespace lumacord::core
