// What the link emulator is told on its command line and control channel: the links with
// their rate (fixed or following a schedule), round trip, jitter and flapping, the actions on
// a link, and the schedule of actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumacord::linkemu {

struct LinkParams {
  std::string name;
  // Bits per second in each direction; 0: no limit. With a rate schedule: its highest rate.
  std::uint64_t rateBitsPerSecond = 0;
  // Rates (bits per second, each above 0) taken in turn, each for `rateEvery`, repeating from
  // the emulator's start; empty: rateBitsPerSecond throughout.
  std::vector<std::uint64_t> rateSchedule;
  std::chrono::nanoseconds rateEvery{0};
  // Each piece's one-way delay varies by up to this much either way (the order is kept).
  std::chrono::nanoseconds jitter{0};
  // Up for flapUp, then lost for flapDown, on a cycle from the emulator's start; zero: steady.
  std::chrono::nanoseconds flapUp{0}, flapDown{0};
  // Forwards for stutterUp, then forwards nothing for stutterDown (connections kept open, as a
  // fading radio), on a cycle from the emulator's start; zero: steady.
  std::chrono::nanoseconds stutterUp{0}, stutterDown{0};
  // Round-trip time added by the link: half of it is the one-way delay in each direction.
  std::chrono::nanoseconds rtt{0};
  // Where the link listens ("ip:port", port 0 picks one) and where it forwards to (empty:
  // the emulator's common upstream).
  std::string listen = "127.0.0.1:0";
  std::string to;

  double bytesPerSecond() const { return static_cast<double>(rateBitsPerSecond) / 8; }
  std::chrono::nanoseconds oneWayDelay() const { return rtt / 2; }
};

enum class LinkAction {
  kLost,       // every connection of the link is closed; new ones are closed at once
  kBlackhole,  // nothing is forwarded any more, but the connections stay open
  kRestore,    // back to normal forwarding (a pause ends too)
  kPause,      // like a blackhole for a while (its duration), then forwarding resumes by itself
};

struct ScheduledAction {
  std::chrono::nanoseconds at{0};  // since the emulator started
  std::string link;
  LinkAction action = LinkAction::kRestore;
  std::chrono::nanoseconds duration{0};  // of a pause
};

// "250ms", "2s", "1.5s", "800us", "0": a non-negative duration. Units: us, ms, s; a bare 0.
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// "NAME,mbit=40,rtt=20ms[,jitter=5ms][,flap=10s/3s][,stutter=1800ms/200ms][,listen=ADDR]
// [,to=ADDR]": mbit may carry
// a fraction (0.5); a missing mbit or mbit=0 means no limit, a missing rtt no delay. A rate
// schedule is "mbit=30/5,every=2s" (rates taken in turn, none 0). flap=UP/DOWN: up for UP,
// lost for DOWN, repeating; stutter=UP/DOWN: forwarding for UP, paused for DOWN, repeating. Names
// are non-empty and hold no ",", ":", "=" or white space.
[[nodiscard]] Result<LinkParams> parseLinkParams(std::string_view text);

// "lost", "blackhole", "restore", "pause".
[[nodiscard]] Result<LinkAction> parseLinkAction(std::string_view text);
std::string_view actionName(LinkAction a);

// "TIME:NAME:ACTION", e.g. "5s:a:blackhole"; a pause names its duration: "5s:a:pause=300ms".
[[nodiscard]] Result<ScheduledAction> parseScheduledAction(std::string_view text);

// Checks a whole configuration: at least one link, unique names, every scheduled action
// naming a known link.
[[nodiscard]] Status checkLinks(const std::vector<LinkParams>& links,
                                const std::vector<ScheduledAction>& schedule);

}  // namespace lumacord::linkemu
