/*
 * Turns the emulator's text settings into checked values: link descriptions, durations, actions
 * and scheduled actions. The parsers share no state and return either a complete value or an error
 * message. parseLinkParams and parseScheduledAction cut their text at the separators and hand the
 * time pieces to parseDuration, which relies on parseNumber for the digits. Each text is judged
 * alone, so agreement between links and schedule is left to checkLinks, which needs the finished
 * lists.
 */
#include "tools/linkemu/link_params.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace lumacord::linkemu {
namespace {

// A non-negative decimal number with an optional fraction, the whole text.
std::optional<double> parseNumber(std::string_view s) {
  // from_chars accepts a leading minus, and "-0" would get past the v < 0 test below, so signs are
  // refused up front.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // The fixed format leaves the exponent of "1e3" unread, which the end test catches; "inf" and
  // "nan" do parse, hence isfinite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0) {
    return std::nullopt;
  }
  return v;
}

// Keeps empty pieces, so "30//5" yields "30", "" and "5" and the number parser then refuses the
// empty one. The pieces are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep)) {
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

bool validName(std::string_view n) {
  return !n.empty() && n.find_first_of(",:= \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  struct Unit {
    std::string_view suffix;
    double nanos;
  };
  // "s" has to come last: "20ms" also ends in "s", and matching that first would leave "20m",
  // which is no number.
  static constexpr Unit kUnits[] = {{"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  for (const auto& u : kUnits) {
    if (!text.ends_with(u.suffix)) continue;
    auto v = parseNumber(text.substr(0, text.size() - u.suffix.size()));
    // An hour is far beyond any emulated delay or schedule; it keeps the product finite.
    if (!v || *v * u.nanos > 3600e9) break;
    // Rounds to whole nanoseconds, so "1.5s" becomes 1500000000. A positive value under half a
    // nanosecond becomes 0, which is why callers that need a duration above 0 test the result and
    // not the text.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(*v * u.nanos)));
  }
  return fail("invalid duration \"" + std::string(text) + "\" (use e.g. 20ms, 1.5s)");
}

Result<LinkParams> parseLinkParams(std::string_view text) {
  LinkParams params;
  size_t comma = text.find(',');
  // Without a comma, substr(0, npos) takes the whole text: a bare name is a valid link with
  // default settings.
  params.name = std::string(text.substr(0, comma));
  if (!validName(params.name)) return fail("invalid link name in \"" + std::string(text) + "\"");
  std::set<std::string_view> seen;
  while (comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      return fail("expected key=value, got \"" + std::string(item) + "\"");
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    // A repeated key is an error and not an override; a second mbit would otherwise append its
    // rates to the schedule of the first.
    if (!seen.insert(key).second)
      return fail("link " + params.name + ": " + std::string(key) + " given twice");
    if (key == "mbit") {
      auto rates = split(value, '/');
      for (std::string_view r : rates) {
        auto v = parseNumber(r);
        // A rate of 0 in a schedule would mean "no limit" there: a pause is its own action.
        if (!v || *v > 1e6 || (rates.size() > 1 && *v == 0))
          return fail("link " + params.name + ": invalid mbit \"" + std::string(value) + "\"");
        auto bps = static_cast<std::uint64_t>(std::llround(*v * 1e6));
        // Only a list of rates fills the schedule, so it holds either no entry or at least two.
        // "30/5" gives {30000000, 5000000} with rateBitsPerSecond 30000000. A tiny rate that
        // rounds to 0 is raised to 1 bit per second, since scheduled rates must stay above 0.
        if (rates.size() > 1) params.rateSchedule.push_back(std::max<std::uint64_t>(bps, 1));
        params.rateBitsPerSecond = std::max(params.rateBitsPerSecond, bps);
      }
    } else if (key == "rtt" || key == "jitter" || key == "every") {
      auto d = parseDuration(value);
      if (!d) return fail("link " + params.name + ": " + d.error().text);
      (key == "rtt" ? params.rtt : key == "jitter" ? params.jitter : params.rateEvery) = *d;
    } else if (key == "flap" || key == "stutter") {
      auto parts = split(value, '/');
      Result<std::chrono::nanoseconds> up = std::chrono::nanoseconds(0), down = up;
      // With any other number of parts both durations stay 0, so the check below reports a
      // malformed pair with the same message.
      if (parts.size() == 2) {
        up = parseDuration(parts[0]);
        down = parseDuration(parts[1]);
      }
      if (!up || !down || up->count() == 0 || down->count() == 0)
        return fail("link " + params.name + ": " + std::string(key) +
                    " needs UP/DOWN durations above 0, got \"" + std::string(value) + "\"");
      (key == "flap" ? params.flapUp : params.stutterUp) = *up;
      (key == "flap" ? params.flapDown : params.stutterDown) = *down;
    } else if (key == "listen" || key == "to") {
      if (value.empty()) return fail("link " + params.name + ": empty " + std::string(key));
      (key == "listen" ? params.listen : params.to) = std::string(value);
    } else {
      return fail("link " + params.name + ": unknown key \"" + std::string(key) + "\"");
    }
  }
  // Checked only after the loop because keys may come in any order, with every= before or after
  // mbit=.
  if (params.rateSchedule.size() > 1 && params.rateEvery.count() == 0)
    return fail("link " + params.name + ": a rate schedule needs every=TIME above 0");
  if (params.rateSchedule.empty() && params.rateEvery.count() > 0)
    return fail("link " + params.name + ": every= needs several rates (mbit=30/5)");
  return params;
}

Result<LinkAction> parseLinkAction(std::string_view text) {
  if (text == "lost") return LinkAction::kLost;
  if (text == "blackhole") return LinkAction::kBlackhole;
  if (text == "restore") return LinkAction::kRestore;
  if (text == "pause") return LinkAction::kPause;
  return fail("unknown action \"" + std::string(text) + "\" (lost, blackhole, restore, pause)");
}

// The inverse of parseLinkAction; "?" is reached only by a value outside the enumerators.
std::string_view actionName(LinkAction a) {
  switch (a) {
    case LinkAction::kLost:
      return "lost";
    case LinkAction::kBlackhole:
      return "blackhole";
    case LinkAction::kRestore:
      return "restore";
    case LinkAction::kPause:
      return "pause";
  }
  return "?";
}

Result<ScheduledAction> parseScheduledAction(std::string_view text) {
  size_t c1 = text.find(':');
  // Without a first colon the search must not run: npos + 1 wraps to 0 and would start again at
  // the beginning. For "5s:a:pause=300ms", c1 is 2 and c2 is 4, leaving "5s", "a" and
  // "pause=300ms".
  size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos)
    return fail("expected TIME:LINK:ACTION, got \"" + std::string(text) + "\"");
  auto at = parseDuration(text.substr(0, c1));
  if (!at) return std::unexpected(at.error());
  std::string link(text.substr(c1 + 1, c2 - c1 - 1));
  if (!validName(link)) return fail("invalid link name in \"" + std::string(text) + "\"");
  std::string_view what = text.substr(c2 + 1);
  std::chrono::nanoseconds duration{0};
  // Only a pause carries a duration. It is cut off here and the action reduced to "pause", because
  // parseLinkAction knows bare words only; "lost=3s" therefore fails there as an unknown action.
  if (what.starts_with("pause=")) {
    auto d = parseDuration(what.substr(6));
    if (!d || d->count() == 0)
      return fail("a pause needs a duration above 0: \"" + std::string(text) + "\"");
    duration = *d;
    what = "pause";
  } else if (what == "pause") {
    return fail("a pause needs a duration: TIME:LINK:pause=DURATION");
  }
  auto action = parseLinkAction(what);
  if (!action) return std::unexpected(action.error());
  return ScheduledAction{*at, std::move(link), *action, duration};
}

// LinkEmulator::start runs this before creating any link. Its schedule thread later uses the
// result of find() without a null test, which holds because scheduled names were matched here.
// Names must be unique since find() returns the first match.
Status checkLinks(const std::vector<LinkParams>& links,
                  const std::vector<ScheduledAction>& schedule) {
  if (links.empty()) return fail("no link given");
  std::set<std::string> names;
  for (const auto& l : links) {
    if (!names.insert(l.name).second) return fail("link " + l.name + " given twice");
  }
  for (const auto& s : schedule) {
    if (!names.contains(s.link)) return fail("scheduled action for unknown link " + s.link);
  }
  return {};
}

}  // namespace lumacord::linkemu
