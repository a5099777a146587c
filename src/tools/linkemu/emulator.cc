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
  // Each flapping link's next change; the link starts up.
  struct Flapping {
    EmulatedLink* link;
    Flap flap;
    std::chrono::nanoseconds next;
  };
  std::vector<Flapping> flapping;
  for (const auto& l : links_) {
    Flap f{l->params().flapUp, l->params().flapDown};
    if (f.active()) flapping.push_back({l.get(), f, f.nextChange(std::chrono::nanoseconds(0))});
  }
  size_t nextScheduled = 0;
  for (;;) {
    auto at = std::chrono::nanoseconds::max();
    if (nextScheduled < schedule.size()) at = schedule[nextScheduled].at;
    Flapping* flap = nullptr;
    for (auto& f : flapping) {
      if (f.next < at) {
        at = f.next;
        flap = &f;
      }
    }
    if (at == std::chrono::nanoseconds::max()) return;  // nothing more to do
    if (stop_.waitUntil(started_ + at)) return;
    ScheduledAction done;
    if (flap) {
      done = {at, flap->link->params().name,
              flap->flap.upAt(at) ? LinkAction::kRestore : LinkAction::kLost};
      flap->next = flap->flap.nextChange(at);
    } else {
      done = schedule[nextScheduled++];
    }
    find(done.link)->apply(done.action, done.duration);  // checked by start()
    if (onScheduled) onScheduled(done);
  }
}

}  // namespace lumacord::linkemu
