/*
 * Turns JSON events into single text lines and hands them one at a time to a sink. Both emit
 * overloads and emitLast encode outside the lock and then meet in writeLine, which alone checks
 * and sets closed_.
 */
#include "core/state/event_writer.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/json_out.h"

namespace lumacord::core {

EventWriter::EventWriter(Sink sink) : sink_(std::move(sink)) {}

EventWriter::Sink EventWriter::fdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // write may take only part of the line: after 60 of 100 bytes, the loop goes on with the
      // other 40.
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void EventWriter::emit(const nlohmann::json& ev) { writeLine(json::compact(ev), false); }

void EventWriter::emit(const nlohmann::ordered_json& ev) { writeLine(json::compact(ev), false); }

void EventWriter::emitLast(const nlohmann::json& ev) {
  // The writer closes even when the event cannot be encoded: "last" means nothing follows.
  writeLine(json::compact(ev), true);
}

void EventWriter::writeLine(std::optional<std::string> line, bool last) {
  if (line) *line += '\n';
  std::lock_guard lock(outMu_);
  if (closed_) return;
  if (last) closed_ = true;
  if (line) sink_(*line);
}

}  // namespace lumacord::core
