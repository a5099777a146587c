#include "frontend/one_time_codes.h"

#include "frontend/app_server.h"
#include "util/encoding.h"
#include "util/random.h"

namespace lumacord::frontend {
namespace {

// A used or expired code is remembered this long after its expiry, so that a late load can
// be told why it is refused; older ones count as unknown.
constexpr std::chrono::minutes kRemember{10};
// Bounds the list however often a fresh address is asked for.
constexpr size_t kMaxEntries = 64;

}  // namespace

OneTimeCodes::OneTimeCodes(Clock& clock, std::chrono::seconds validity, Compare same)
    : clock_(clock), validity_(validity), same_(same ? std::move(same) : Compare(sameSecret)) {}

std::string OneTimeCodes::issue() {
  std::string code = hexEncode(randomBytes(16));
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.now();
  prune(now);
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back({code, now + validity_});
  return code;
}

CodeCheck OneTimeCodes::redeem(std::string_view code) {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.now();
  prune(now);
  Entry* match = nullptr;
  for (Entry& e : entries_) {
    // No early exit: every entry is compared whether or not one matched before.
    if (same_(code, e.code)) match = &e;
  }
  if (match == nullptr) return CodeCheck::kUnknown;
  if (match->used) return CodeCheck::kUsed;
  if (now >= match->expires) return CodeCheck::kExpired;
  match->used = true;
  return CodeCheck::kAccepted;
}

void OneTimeCodes::prune(SteadyTime now) {
  std::erase_if(entries_, [&](const Entry& e) { return now >= e.expires + kRemember; });
}

std::string_view refusedCodeText(CodeCheck why) {
  switch (why) {
    case CodeCheck::kUsed:
      return "Diese Adresse wurde schon benutzt. Jede Adresse, die lumacord ausgibt, öffnet die "
             "App nur einmal.";
    case CodeCheck::kExpired:
      return "Diese Adresse ist abgelaufen. Eine Adresse, die lumacord ausgibt, gilt nur 60 "
             "Sekunden.";
    case CodeCheck::kAccepted:
    case CodeCheck::kUnknown:
      break;
  }
  return "Diese Adresse gilt nicht. Die App öffnet sich nur mit der Adresse, die lumacord "
         "ausgibt.";
}

}  // namespace lumacord::frontend
