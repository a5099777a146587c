/*
 * Narrows the list of links step by step and picks the primary one from what remains. listLinks
 * supplies test or scanned links, activeLinks drops those switched off, carryingLinks drops those
 * held back, and primaryLink chooses among the rest. No list is cached: each call goes back to the
 * scanner or test map and reads the settings anew.
 */
#include "core/links/links.h"

#include <algorithm>

#include "control/mode.h"

namespace lumacord::core {

platform::ScanResult Links::scanIfaces() const { return d_.scanner->scan(); }

std::vector<LinkInfo> Links::testLinkList() const {
  std::vector<LinkInfo> out;
  if (!testMode()) return out;
  unsigned index = 0;
  for (const auto& [name, addr] : *d_.start->testLinks) {  // std::map: ascending byte order
    out.push_back({name, name, "127.0.0.1", ++index, false});
  }
  return out;
}

std::vector<LinkInfo> Links::listLinks() const {
  return testMode() ? testLinkList() : scanIfaces().links;
}

std::vector<LinkInfo> Links::activeLinks() const {
  auto links = listLinks();
  auto off = d_.settings().off;
  std::erase_if(links, [&](const LinkInfo& l) {
    return std::find(off.begin(), off.end(), l.name) != off.end();
  });
  return links;
}

std::vector<LinkInfo> Links::carryingLinks() const {
  auto links = activeLinks();
  // heldBack may be unset, and calling an empty std::function would throw.
  if (!d_.heldBack) return links;
  auto held = d_.heldBack();
  std::erase_if(links, [&](const LinkInfo& l) { return held.contains(l.name); });
  return links;
}

std::shared_ptr<net::ByteTally> Links::tallyFor(const std::string& name) const {
  return d_.tallyFor ? d_.tallyFor(name) : nullptr;
}

bool Links::mainMode() const {
  return control::modeFromConfig(d_.settings().mode) == control::Mode::kMain;
}

bool Links::isOff(const std::string& name) const {
  auto off = d_.settings().off;
  return std::find(off.begin(), off.end(), name) != off.end();
}

std::optional<LinkInfo> Links::primaryLink() const {
  auto active = carryingLinks();
  std::string preferred = d_.settings().primary;
  return choosePrimary(active, preferred, [this](const std::string& name) {
    // A link without a stored result scores 0 and so stays eligible.
    auto r = d_.results->lastFor(name);
    return r ? r->down : 0.0;
  });
}

std::optional<LinkInfo> choosePrimary(const std::vector<LinkInfo>& active,
                                      const std::string& preferred,
                                      const std::function<double(const std::string&)>& downOf) {
  if (active.empty()) return std::nullopt;
  // The preferred name counts only if it is in the list passed in; otherwise the choice falls
  // through to the scores.
  if (!preferred.empty()) {
    for (const auto& l : active) {
      if (l.name == preferred) return l;
    }
  }
  const LinkInfo* best = &active.front();
  // Below a score of 0, so the first unmeasured link can still win. Ties keep the earlier link,
  // because only a higher score replaces it.
  double bestScore = -1;
  for (const auto& l : active) {
    double score = downOf(l.name);
    // Wired at 90 scores 109 and beats wireless at 100; wired at 80 scores 97 and loses. The added
    // 1 lets an unmeasured wired link beat an unmeasured wireless one.
    if (l.label.starts_with("LAN")) score = score * 1.2 + 1;
    if (score > bestScore) {
      best = &l;
      bestScore = score;
    }
  }
  return *best;
}

}  // namespace lumacord::core
