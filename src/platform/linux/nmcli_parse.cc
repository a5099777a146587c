/*
 * Turns nmcli's terse text into rows, field pairs and route metrics, keeping no state between
 * calls. Table lines go through splitTerseLine, which undoes the backslash escapes, while device
 * details are cut at their first colon by parseNmFields. parseNmDefaultMetrics builds on those
 * pairs and depends on their order: a device line opens an entry, and the route lines after it can
 * only lower that entry's metrics.
 */
#include "platform/linux/nmcli_parse.h"

#include <charconv>

#include "util/lines.h"
#include "util/strings.h"

namespace lumacord::platform {
namespace {

std::optional<std::uint32_t> parseMetric(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits 32 bits: "100" passes, while "100x", "-1" and
  // "4294967296" give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The metric of a default route described as "dst = ..., nh = ..., mt = N"; none for any
// other route.
std::optional<std::uint32_t> defaultRouteMetric(std::string_view value) {
  bool isDefault = false;
  std::optional<std::uint32_t> metric;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trimAsciiSpace(part.substr(0, eq));
    auto val = trimAsciiSpace(part.substr(eq + 1));
    if (key == "dst") isDefault = val == "0.0.0.0/0" || val == "::/0";
    if (key == "mt") metric = parseMetric(val);
  }
  return isDefault ? metric : std::nullopt;
}

void keepLowest(std::optional<std::uint32_t>& have, std::uint32_t metric) {
  if (!have || metric < *have) have = metric;
}

}  // namespace

std::vector<std::string> splitTerseLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      // Taking both characters in one step keeps an escaped colon from reaching the split below:
      // `a\:b:c` becomes "a:b" and "c".
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<NmDevice> parseNmDevices(std::string_view output) {
  std::vector<NmDevice> out;
  forEachLine(output, [&](std::string_view line) {
    auto f = splitTerseLine(line);
    if (f.size() < 4) return;
    out.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])});
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> parseNmFields(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  forEachLine(output, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Later colons stay in the value, which IPv6 needs: "IP6.ROUTE[1]:dst = ::/0" splits into
    // "IP6.ROUTE[1]" and "dst = ::/0".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  });
  return out;
}

std::vector<NmDefaultMetrics> parseNmDefaultMetrics(std::string_view output) {
  std::vector<NmDefaultMetrics> out;
  for (const auto& [field, value] : parseNmFields(output)) {
    if (field == "GENERAL.DEVICE") {
      out.push_back({value, std::nullopt, std::nullopt});
      continue;
    }
    // A route ahead of the first device line has no owner, and back() on an empty vector would be
    // undefined.
    if (out.empty()) continue;
    bool v4 = field.starts_with("IP4.ROUTE[");
    bool v6 = field.starts_with("IP6.ROUTE[");
    if (!v4 && !v6) continue;
    if (auto metric = defaultRouteMetric(value))
      keepLowest(v4 ? out.back().v4 : out.back().v6, *metric);
  }
  return out;
}

}  // namespace lumacord::platform
