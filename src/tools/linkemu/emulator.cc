#include "tools/linkemu/emulator.h"

#include <algorithm>

namespace lumacord::linkemu {

Result<std::unique_ptr<LinkEmulator>> LinkEmulator::start(EmulatorOptions opts) {
  if (auto st = checkLinks(opts.links, opts.schedule); !st) return std::unexpected(st.error());
  std::unique_ptr<LinkEmulator> emu(new LinkEmulator());
  emu->started_ = std::chrono::steady_clock::now();
  for (auto& params : opts.links) {
    auto link = EmulatedLink::start(std::move(params), opts.upstream, emu->started_);
    if (!link) return std::unexpected(link.error());
    emu->links_.push_back(std::move(*link));
  }
  std::stable_sort(opts.schedule.begin(), opts.schedule.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  emu->schedule_ = std::thread(
      [e = emu.get(), s = std::move(opts.schedule), cb = std::move(opts.onScheduled)]() mutable {
        e->runSchedule(std::move(s), std::move(cb));
      });
  return emu;
}

LinkEmulator::~LinkEmulator() {
  stop_.fire();
  if (schedule_.joinable()) schedule_.join();
  links_.clear();
}

EmulatedLink* LinkEmulator::find(std::string_view name) const {
  for (const auto& l : links_) {
    if (l->params().name == name) return l.get();
  }
  return nullptr;
}

Status LinkEmulator::apply(std::string_view link, LinkAction action,
                           std::chrono::nanoseconds duration) {
  EmulatedLink* l = find(link);
  if (!l) return fail("unknown link " + std::string(link));
  l->apply(action, duration);
  return {};
}

void LinkEmulator::runSchedule(std::vector<ScheduledAction> schedule,
                               std::function<void(const ScheduledAction&)> onScheduled) {
  // Each cycling link's next change; the link starts up. A flapping link is lost and
  // restored; a stuttering one is paused for its down time (a pause ends by itself and leaves
  // a blackhole or loss from the schedule as it is), so only its down instants act.
  struct Cycling {
    EmulatedLink* link;
    Flap flap;
    std::chrono::nanoseconds next;
    bool stutter;
  };
  std::vector<Cycling> cycling;
  for (const auto& l : links_) {
    const LinkParams& p = l->params();
    for (bool stutter : {false, true}) {
      Flap f = stutter ? Flap{p.stutterUp, p.stutterDown} : Flap{p.flapUp, p.flapDown};
      if (f.active())
        cycling.push_back({l.get(), f, f.nextChange(std::chrono::nanoseconds(0)), stutter});
    }
  }
  size_t nextScheduled = 0;
  for (;;) {
    auto at = std::chrono::nanoseconds::max();
    if (nextScheduled < schedule.size()) at = schedule[nextScheduled].at;
    Cycling* cycle = nullptr;
    for (auto& c : cycling) {
      if (c.next < at) {
        at = c.next;
        cycle = &c;
      }
    }
    if (at == std::chrono::nanoseconds::max()) return;  // nothing more to do
    if (stop_.waitUntil(started_ + at)) return;
    ScheduledAction done;
    if (cycle) {
      const bool up = cycle->flap.upAt(at);
      cycle->next = cycle->flap.nextChange(at);
      if (cycle->stutter && up) continue;  // the pause has ended by itself
      done = {at, cycle->link->params().name,
              up               ? LinkAction::kRestore
              : cycle->stutter ? LinkAction::kPause
                               : LinkAction::kLost,
              cycle->stutter ? cycle->flap.down : std::chrono::nanoseconds(0)};
    } else {
      done = schedule[nextScheduled++];
    }
    find(done.link)->apply(done.action, done.duration);  // checked by start()
    if (onScheduled) onScheduled(done);
  }
}

}  // namespace lumacord::linkemu
