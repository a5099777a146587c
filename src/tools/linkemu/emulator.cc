#include "tools/linkemu/emulator.h"

#include <algorithm>

namespace lumacord::linkemu {

Result<std::unique_ptr<LinkEmulator>> LinkEmulator::start(EmulatorOptions opts) {
  if (auto st = checkLinks(opts.links, opts.schedule); !st) return std::unexpected(st.error());
  std::unique_ptr<LinkEmulator> emu(new LinkEmulator());
  for (auto& params : opts.links) {
    auto link = EmulatedLink::start(std::move(params), opts.upstream);
    if (!link) return std::unexpected(link.error());
    emu->links_.push_back(std::move(*link));
  }
  emu->started_ = std::chrono::steady_clock::now();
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

Status LinkEmulator::apply(std::string_view link, LinkAction action) {
  EmulatedLink* l = find(link);
  if (!l) return fail("unknown link " + std::string(link));
  l->apply(action);
  return {};
}

void LinkEmulator::runSchedule(std::vector<ScheduledAction> schedule,
                               std::function<void(const ScheduledAction&)> onScheduled) {
  for (const auto& s : schedule) {
    if (stop_.waitUntil(started_ + s.at)) return;
    find(s.link)->apply(s.action);  // checked by start()
    if (onScheduled) onScheduled(s);
  }
}

}  // namespace lumacord::linkemu
