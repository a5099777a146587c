/*
 * Turns the text of netstat or /proc/net/dev into a map from interface name to received and sent
 * bytes. Both parsers take one line at a time, split it into fields and skip what does not fit, so
 * a bad row costs that row alone. The fields are views into the caller's text; names are copied
 * when they enter the map.
 */
#include "core/links/if_counters.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumacord::core {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMinFields = 8;

// The fields of a line, split at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\v\f";
  std::vector<std::string_view> out;
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    // For a field that reaches the end of the line, end is npos and substr cuts the length to what
    // is left.
    out.push_back(line.substr(pos, end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return out;
}

// The first line of text (without its newline), removed from text.
std::string_view takeLine(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // A last line without a newline uses up the text, which ends the callers' loops.
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  return line;
}

std::optional<std::uint64_t> parseCount(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and values beyond 64 bits are refused as well: "12x" is no count.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

IfCounterMap parseNetstat(std::string_view output) {
  IfCounterMap out;
  while (!output.empty()) {
    std::string_view line = takeLine(output);
    if (line.size() > kMaxLine) break;
    auto f = fields(line);
    if (f.size() < kMinFields || !f[2].starts_with("<Link#")) continue;
    // Counting from the end absorbs a missing address: with 11 fields the bytes are f[6] and f[9],
    // with 10 they are f[5] and f[8].
    auto rx = parseCount(f[f.size() - 5]);
    auto tx = parseCount(f[f.size() - 2]);
    if (!rx || !tx) continue;
    std::string_view name = f[0];
    // Stripped before the insert, so "en5*" and "en5" share one key and the earlier row wins.
    if (name.ends_with('*')) name.remove_suffix(1);
    out.try_emplace(std::string(name), IfBytes{*rx, *tx});
  }
  return out;
}

std::optional<IfCounterMap> ifCounters(platform::ToolRunner& tools, bool testMode) {
  if (testMode) return std::nullopt;
  auto r = tools.run({"/usr/sbin/netstat", {"-ibn"}});
  if (!r || r->exitStatus != 0) return IfCounterMap{};
  return parseNetstat(r->out);
}

IfCounterMap parseProcNetDev(std::string_view text) {
  constexpr size_t kTxField =
      8;  // receive: bytes packets errs drop fifo frame compressed multicast
  IfCounterMap out;
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    if (line.size() > kMaxLine) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = fields(line.substr(0, colon));
    auto f = fields(line.substr(colon + 1));
    if (name.size() != 1 || f.size() <= kTxField) continue;  // the headers have "|", not ":"
    // For "eth0:100 1 0 0 0 0 0 0 200 2", f[0] gives 100 received and f[8] gives 200 sent.
    auto rx = parseCount(f[0]);
    auto tx = parseCount(f[kTxField]);
    if (!rx || !tx) continue;
    out.try_emplace(std::string(name[0]), IfBytes{*rx, *tx});
  }
  return out;
}

IfCounterMap ProcNetDevCounters::read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parseProcNetDev(text.str());
}

}  // namespace lumacord::core
