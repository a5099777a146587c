/*
 * Measures throughput and ping per link at a fixed beat and emits the result as one stats event
 * per tick. start launches a thread for run, which sleeps on the clock and calls tick; tick reads
 * interface counters, tunnels and settings from the dependencies and fills one entry per published
 * link. Rates are differences between two byte counts, so prevTick_, prevIf_ and prevTun_ carry
 * the last readings from tick to tick. The destructor stops and joins the thread.
 */
#include "core/status/stats_loop.h"

#include <nlohmann/json.hpp>
#include <tuple>

#include "control/events.h"

namespace lumacord::core {
namespace {

// Bits per second between two readings of a byte counter; nullopt when it went backwards.
std::optional<double> rateOf(std::uint64_t now, std::uint64_t before, double elapsedSeconds) {
  if (now < before) return std::nullopt;
  // Needs elapsedSeconds above 0, which both callers check. 1,250,000 bytes in 2 seconds give
  // 5,000,000 bits per second.
  return static_cast<double>(now - before) * 8 / elapsedSeconds;
}

// The value of key in m, or nullopt when m has none.
template <class Map>
std::optional<typename Map::mapped_type> valueIn(const Map& m, const std::string& key) {
  if (auto it = m.find(key); it != m.end()) return it->second;
  return std::nullopt;
}

}  // namespace

nlohmann::json toJson(const StatsEvent& ev) {
  nlohmann::json links = nullptr;
  if (!ev.links.empty()) {
    links = nlohmann::json::array();
    for (const auto& l : ev.links) links.push_back(nlohmann::json(toJson(l)));
  }
  return {{"ev", control::ev::kStats},
          {"down", ev.down},
          {"up", ev.up},
          {"boost_down", ev.boostDown},
          {"boost_up", ev.boostUp},
          {"links", std::move(links)},
          {"mode", ev.mode},
          {"tunnels", ev.tunnels},
          {"streams", ev.streams},
          {"phone_waiting", ev.phoneWaiting},
          {"route_iface", ev.routeIface},
          {"order_wrong", ev.orderWrong}};
}

bool phoneWaiting(const std::vector<platform::IfaceDiag>& diags) {
  for (const auto& d : diags) {
    if (platform::isPhonePort(d.port) && !d.used) return true;
  }
  return false;
}

// ping_ is built from d_, not from the moved-out deps, so d_ has to be declared before ping_ in
// the class: members are initialized in declaration order.
StatsLoop::StatsLoop(Deps deps) : d_(std::move(deps)), ping_(d_.probe, *d_.clock) {}

double StatsLoop::linkPing(const LinkInfo& link, std::span<const mux::TunnelStat> own,
                           bool testMode) {
  mux::Nanos rtt = tunnelPing(own);
  if (rtt.count() > 0) return toMillis(rtt);
  // Test links lead only to the relay, never to the probe's target: without tunnels their
  // ping is not measured (0), which is no failure (-1).
  return testMode ? 0 : ping_.get(link);
}

StatsLoop::~StatsLoop() {
  // Firing first ends the sleep in run; a join without it would never return. A tick under way
  // still finishes and is emitted.
  stop_.fire();
  if (task_.joinable()) task_.join();
}

// Call at most once: assigning over a thread that is still joinable terminates the program.
void StatsLoop::start() {
  task_ = std::thread([this] { run(); });
}

void StatsLoop::run() {
  SteadyTime next = d_.clock->now();
  prevTick_ = next;
  for (;;) {
    // Counts from the planned time, not from the actual wake-up, so delays do not add up. If the
    // tick due at period 3 ends at 5.4, the loop below moves next to 5 and the following tick
    // comes at 6.
    next += kPeriod;
    if (!d_.clock->sleepUntil(next, &stop_)) return;
    SteadyTime now = d_.clock->now();
    d_.events->emit(toJson(tick(now)));
    // A tick that overran its period does not make the following ones come in a burst.
    while (next + kPeriod <= d_.clock->now()) next += kPeriod;
  }
}

StatsEvent StatsLoop::tick(SteadyTime now) {
  double elapsed = prevTick_ ? std::chrono::duration<double>(now - *prevTick_).count() : 0;
  prevTick_ = now;

  const bool testMode = d_.links->testMode();
  // No interface counters in test mode: the test links share loopback.
  std::optional<platform::IfCounterMap> counters;
  if (!testMode) counters = d_.counters->read();
  auto spread = d_.sources->spreadActive();
  std::vector<mux::TunnelStat> tunnels = d_.sources->tunnels();
  StatsEvent ev;
  // The size has to be read before the vector is moved into byLink.
  ev.tunnels = static_cast<std::int64_t>(tunnels.size());
  auto groups = byLink(std::move(tunnels));
  PublishedLinks published = d_.sources->published();
  StatsSettings cfg = d_.sources->settings();
  ev.routeIface = d_.defaultRoute->get();
  const bool main = d_.links->mainMode();
  auto primary = d_.links->primaryLink();
  const std::string primaryName = primary ? primary->name : "";

  for (const LinkInfo& link : published.linkList) {
    LinkStat s{.name = link.name, .label = link.label, .ip = link.ip};
    s.on = !d_.links->isOff(link.name);
    std::tie(s.role, s.monthBytes) = d_.sources->role(link.name);

    if (counters) interfaceRates(s, *counters, elapsed);
    d_.rates->setIfRate(link.name, s.down, s.up);

    // A link without tunnels keeps an empty span and still passes through tunnelRates, which sets
    // its baseline to 0. The span points into groups, which must not change during the loop.
    std::span<const mux::TunnelStat> own;
    if (auto g = groups.find(link.name); g != groups.end()) own = g->second;
    if (auto rates = tunnelRates(link.name, own, elapsed)) {
      s.boosts = rates->first;
      ev.boostDown += rates->first;
      ev.boostUp += rates->second;
      // Test links are no interfaces with counters: their tunnels' rates stand in, both ways.
      if (testMode) std::tie(s.down, s.up) = *rates;
    }

    applyState(s, {.boost = cfg.boost,
                   .mainMode = main,
                   .isPrimary = link.name == primaryName,
                   .hasServer = cfg.hasServer,
                   .tunnels = own,
                   .runError = valueIn(published.runErrors, link.name),
                   .spreadConns = valueIn(spread, link.name).value_or(0)});

    s.ping = linkPing(link, own, testMode);
    ev.down += s.down;
    ev.up += s.up;
    ev.links.push_back(std::move(s));
  }
  finishLinks(ev.links);

  ev.mode = statsMode(cfg.boost, main, static_cast<size_t>(ev.tunnels));
  ev.streams = d_.sources->streams();
  ev.phoneWaiting = !testMode && phoneWaiting(d_.links->scanIfaces().diags);
  ev.orderWrong = orderWrong(cfg.boost, main, primaryName, ev.routeIface);
  return ev;
}

void StatsLoop::interfaceRates(LinkStat& s, const platform::IfCounterMap& counters,
                               double elapsed) {
  auto it = counters.find(s.name);
  if (it == counters.end()) return;
  auto prev = prevIf_.find(s.name);
  if (prev != prevIf_.end() && elapsed > 0) {
    auto down = rateOf(it->second.rx, prev->second.rx, elapsed);
    auto up = rateOf(it->second.tx, prev->second.tx, elapsed);
    // If either counter went backwards, neither rate is taken; the new reading is stored all the
    // same, so the next tick measures from there.
    if (down && up) {
      s.down = *down;
      s.up = *up;
    }
  }
  prevIf_[s.name] = it->second;
}

// Sums the payload of the link's tunnels and compares it with the last sum. When the sum drops,
// say from 900 to 400 because a tunnel left the list, this tick has no rates and the next one
// starts from 400.
std::optional<std::pair<double, double>> StatsLoop::tunnelRates(
    const std::string& name, std::span<const mux::TunnelStat> own, double elapsed) {
  std::uint64_t rx = 0, tx = 0;
  for (const auto& t : own) {
    rx += t.RxPayload;
    tx += t.TxPayload;
  }
  std::optional<std::pair<double, double>> rates;
  if (auto prev = prevTun_.find(name); prev != prevTun_.end() && elapsed > 0) {
    auto down = rateOf(rx, prev->second.first, elapsed);
    auto up = rateOf(tx, prev->second.second, elapsed);
    if (down && up) rates = {*down, *up};
  }
  prevTun_[name] = {rx, tx};
  return rates;
}

}  // namespace lumacord::core
