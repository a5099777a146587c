/*
 * Carries out two network repairs through nmcli and answers each with a German text for the user.
 * The phone repair lists NetworkManager's devices, connects the phones among them and then polls
 * until one shows up as a link. The order repair reads the default route metrics, has planMetrics
 * work out values that put the primary link first, and writes them, the other devices before the
 * primary one.
 */
#include "platform/linux/nm_repair.h"

#include <algorithm>
#include <chrono>

#include "platform/linux/nmcli_parse.h"
#include "util/strings.h"

namespace lumacord::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoPhone =
    "Kein iPhone per Kabel gefunden. Bitte ein Datenkabel nutzen und am iPhone „Vertrauen“ "
    "tippen.";
constexpr std::string_view kNoInternet =
    "Der Rechner hat das iPhone gestartet, aber das iPhone gibt noch kein Internet weiter. Am "
    "iPhone: entsperren, Hotspot-Seite offen lassen, „Zugriff für andere erlauben“ aus- und "
    "wieder einschalten – dann nochmal „iPhone verbinden“.";

// nmcli waits this long for an activation; the runner allows a little more.
constexpr int kConnectWaitSeconds = 30;
// The 15 seconds of slack let nmcli give up by itself after 30 and report the reason in its own
// words.
constexpr auto kToolTimeout = 45s;

Result<ToolResult> nmcli(ToolRunner& tools, std::vector<std::string> args) {
  return tools.run({kNmcliPath, std::move(args), std::nullopt, kToolTimeout});
}

// The tool's own words for a failed run: its trimmed output, or why it could not run.
std::string failureText(const Result<ToolResult>& r) {
  if (!r) return r.error().text;
  return std::string(trimAsciiSpace(r->combined));
}

// Both conditions are needed: a tool that ran and failed is still a Result with a value, only its
// exit status differs from 0.
bool ok(const Result<ToolResult>& r) { return r && r->exitStatus == 0; }

// The devices NetworkManager knows; nullopt when it cannot be reached.
std::optional<std::vector<NmDevice>> listDevices(ToolRunner& tools) {
  // Terse output has no header line, so the order of the fields here is all that tells the columns
  // apart.
  auto r = nmcli(tools, {"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device"});
  if (!ok(r)) return std::nullopt;
  return parseNmDevices(r->out);
}

// An interface name that nmcli cannot mistake for an option.
bool usableDeviceName(std::string_view name) { return !name.empty() && name[0] != '-'; }

// States in which NetworkManager has the device up or is bringing it up: nothing to start.
bool connectedOrConnecting(std::string_view state) {
  // Matches by prefix because a state can carry a suffix, as in "connecting (prepare)".
  // "disconnected" starts with neither word and so gets started.
  return state.starts_with("connected") || state.starts_with("connecting");
}

}  // namespace

// Works out, separately for IPv4 and IPv6, the metric that puts device ahead of the rest. With
// device at 600 and others at 100 and 700 the target is 99. A family in which no other device has
// a default route gets no target.
MetricPlan planMetrics(const std::vector<NmDefaultMetrics>& all, std::string_view device) {
  MetricPlan plan;
  auto planFamily = [&](auto member, std::optional<std::uint32_t>& target,
                        std::vector<std::string>& bump) {
    std::optional<std::uint32_t> own, others;
    for (const auto& d : all) {
      const auto& m = d.*member;
      if (!m) continue;
      auto& slot = d.device == device ? own : others;
      if (!slot || *m < *slot) slot = m;
    }
    if (!others) return;
    // The metric is unsigned, so 0 - 1 would wrap to the largest value and put the device last.
    target = *others > 0 ? *others - 1 : 0;
    // A device already lower keeps its metric: at 50 against 100 it stays 50 instead of rising to
    // 99.
    if (own && *own < *target) target = own;
    // Above 0 the target is already below all others. At 0 another device may tie with it, and
    // those have to make room.
    if (*target > 0) return;
    for (const auto& d : all) {
      if (d.device != device && d.*member == 0u) bump.push_back(d.device);
    }
  };
  planFamily(&NmDefaultMetrics::v4, plan.v4, plan.bumpV4);
  planFamily(&NmDefaultMetrics::v6, plan.v6, plan.bumpV6);
  return plan;
}

RepairResult NmPhoneRepair::fixPhone() {
  auto devices = listDevices(*d_.tools);
  if (!devices) return {false, std::string(kNoNetworkManager)};
  std::vector<NmDevice> phones;
  for (auto& dev : *devices) {
    // The name later becomes an nmcli argument, so an unusable one is dropped before the phone
    // check.
    if (usableDeviceName(dev.device) && d_.isPhone(dev.device)) phones.push_back(std::move(dev));
  }
  if (phones.empty()) return {false, std::string(kNoPhone)};

  // Every phone is started; one that starts is enough to go on waiting.
  std::optional<std::string> firstError;
  bool started = false;
  for (const auto& p : phones) {
    if (connectedOrConnecting(p.state)) {
      started = true;
      continue;
    }
    auto r = nmcli(*d_.tools,
                   {"--wait", std::to_string(kConnectWaitSeconds), "device", "connect", p.device});
    if (ok(r)) {
      started = true;
    } else if (!firstError) {
      firstError = failureText(r);
    }
  }
  // firstError holds a value here: phones is not empty, and each phone that did not set started
  // left an error.
  if (!started) return {false, "Konnte die iPhone-Verbindung nicht starten: " + *firstError};

  // Up to 15 looks with 14 one-second pauses between them; the first look comes at once. A started
  // connection alone is not success, the device must also appear among the links.
  for (int look = 0; look < 15; ++look) {
    if (look > 0) d_.clock->sleepFor(std::chrono::seconds(1));
    for (const auto& link : d_.listLinks()) {
      for (const auto& p : phones) {
        if (link.name == p.device) {
          d_.wakeLinks();
          return {true, "iPhone verbunden! Es arbeitet jetzt mit."};
        }
      }
    }
  }
  return {false, std::string(kNoInternet)};
}

RepairResult NmOrderRepair::fixOrder() {
  auto primary = d_.primaryLink();
  if (!primary) return {false, "Keine Hauptleitung gefunden."};
  auto shown =
      nmcli(*d_.tools, {"-t", "-f", "GENERAL.DEVICE,IP4.ROUTE,IP6.ROUTE", "device", "show"});
  if (!ok(shown)) return {false, std::string(kNoNetworkManager)};
  auto metrics = parseNmDefaultMetrics(shown->out);
  // A device without an entry in the parsed metrics is treated as unknown to NetworkManager, and
  // nothing is changed for it.
  bool known = std::any_of(metrics.begin(), metrics.end(),
                           [&](const NmDefaultMetrics& m) { return m.device == primary->name; });
  if (!known || !usableDeviceName(primary->name)) {
    return {false,
            "Das Gerät für " + primary->label + " habe ich in NetworkManager nicht gefunden."};
  }
  // When traffic already leaves through the primary link, no metric is written.
  if (d_.routeIface() == primary->name) {
    return {true, primary->label + " steht schon ganz oben."};
  }

  MetricPlan plan = planMetrics(metrics, primary->name);
  if (!plan.v4 && !plan.v6) {
    // No other device has a default route in NetworkManager's view: no metric would change
    // where the kernel routes.
    return {false,
            "Konnte die Reihenfolge nicht ändern: NetworkManager kennt keine andere "
            "Standardroute, die vor " +
                primary->label + " liegt."};
  }
  // Returns the error text, or nullopt on success, so a value means failure.
  auto modify = [&](const std::string& device, std::optional<std::uint32_t> v4,
                    std::optional<std::uint32_t> v6) -> std::optional<std::string> {
    std::vector<std::string> args = {"device", "modify", device};
    if (v4) args.insert(args.end(), {"ipv4.route-metric", std::to_string(*v4)});
    if (v6) args.insert(args.end(), {"ipv6.route-metric", std::to_string(*v6)});
    // Only the command words and the device are there: no metric to set, so nmcli is not run.
    if (args.size() == 3) return std::nullopt;
    auto r = nmcli(*d_.tools, std::move(args));
    if (ok(r)) return std::nullopt;
    return failureText(r);
  };
  // Others at metric 0 move to 1 first, so the primary link's 0 is the only lowest.
  std::vector<std::string> bumped = plan.bumpV4;
  // Merges the two lists so that a device at 0 in both families gets one call that sets both.
  for (const auto& d : plan.bumpV6) {
    if (std::find(bumped.begin(), bumped.end(), d) == bumped.end()) bumped.push_back(d);
  }
  for (const auto& d : bumped) {
    // Yields 1 only for a family in which this device stood at 0; in the other its metric is left
    // alone.
    auto has = [&](const std::vector<std::string>& v) {
      return std::find(v.begin(), v.end(), d) != v.end() ? std::optional<std::uint32_t>(1)
                                                         : std::nullopt;
    };
    if (auto err = modify(d, has(plan.bumpV4), has(plan.bumpV6))) {
      return {false, "Konnte die Reihenfolge nicht ändern: " + *err};
    }
  }
  if (auto err = modify(primary->name, plan.v4, plan.v6)) {
    return {false, "Konnte die Reihenfolge nicht ändern: " + *err};
  }
  // Reached only once all metrics are written; a failed step returns before it.
  d_.refreshRoute();
  return {true, primary->label +
                    " ist jetzt im ganzen Rechner die Hauptleitung. WLAN und iPhone helfen nur "
                    "noch mit."};
}

}  // namespace lumacord::platform
