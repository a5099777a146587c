/*
 * Counts each link's traffic per calendar month and keeps the totals across restarts. Connections
 * add to shared tallies; collect drains these into the record, and the queries, notices and save
 * work on that record. Traffic since the last collect is therefore not yet in any total or in the
 * file. One mutex guards the record, the tally map and the dirty flag, which tells save whether
 * there is anything to write.
 */
#include "core/links/usage_meter.h"

#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/file.h"
#include "util/json_out.h"

namespace lumacord::core {
namespace {

constexpr mode_t kUsageFileMode = 0600;
constexpr std::int64_t kBytesPerMb = 1'000'000;

// A whole number from 0 that fits std::int64_t, else nullopt.
std::optional<std::int64_t> count(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so the upper bound must be checked before
  // the cast; a larger value would turn negative.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  auto v = it->get<std::int64_t>();
  return v >= 0 ? std::optional(v) : std::nullopt;
}

}  // namespace

std::string monthOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills a local struct, so concurrent calls do not share a buffer as they would with
  // localtime.
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &local);
  return buf;
}

std::string encodeUsage(const UsageRecord& r) {
  nlohmann::ordered_json links = nlohmann::ordered_json::object();
  for (const auto& [name, l] : r.links) {
    nlohmann::ordered_json entry{{"bytes", l.bytes}};
    // Left out when 0; decodeUsage reads a missing key back as 0, so the round trip holds.
    if (l.noticedCapMb > 0) entry["noticed_cap_mb"] = l.noticedCapMb;
    links[name] = std::move(entry);
  }
  nlohmann::ordered_json j{{"month", r.month}, {"links", std::move(links)}};
  return json::indented(j).value_or("");
}

std::optional<UsageRecord> decodeUsage(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto month = j.find("month");
  if (month == j.end() || !month->is_string()) return std::nullopt;
  UsageRecord r;
  r.month = month->get<std::string>();
  auto links = j.find("links");
  if (links != j.end() && links->is_object()) {
    for (const auto& [name, entry] : links->items()) {
      if (!entry.is_object()) continue;
      auto bytes = count(entry, "bytes");
      // A bad byte count drops just this link, while a bad notice value only resets to 0, and the
      // other entries are still read.
      if (!bytes) continue;
      r.links[name] = {*bytes, count(entry, "noticed_cap_mb").value_or(0)};
    }
  }
  return r;
}

bool capReached(std::int64_t capMb, std::int64_t monthBytes) {
  // A cap of 0 means none. A cap of 500 is reached at exactly 500,000,000 bytes.
  return capMb > 0 && monthBytes >= capMb * kBytesPerMb;
}

bool noticeDue(std::int64_t capMb, const UsageRecord::Link& link) {
  // 80 % of capMb MB, in bytes: capMb * 800000 (capMb is at most kMaxCapMb: no overflow).
  return capMb > 0 && link.noticedCapMb != capMb && link.bytes >= capMb * (kBytesPerMb / 10 * 8);
}

void UsageMeter::load() {
  auto text = readFile(path_);
  if (!text) return;
  auto r = decodeUsage(*text);
  if (!r) return;
  // Reading and decoding happen before the lock, and the record is replaced only by a complete
  // one.
  std::lock_guard lock(mu_);
  rec_ = std::move(*r);
}

std::shared_ptr<net::ByteTally> UsageMeter::tallyFor(const std::string& link) {
  std::lock_guard lock(mu_);
  auto& t = tallies_[link];
  // The map keeps its own reference, so a tally outlives the connections using it and their last
  // bytes still reach collect.
  if (!t) t = std::make_shared<net::ByteTally>();
  return t;
}

void UsageMeter::collect(const std::string& month) {
  std::lock_guard lock(mu_);
  // The month changes before the tallies are drained, so bytes counted since the previous collect
  // go to the new month. The reset also clears the noticed caps.
  if (rec_.month != month) {
    rec_ = UsageRecord{month, {}};
    dirty_ = true;
  }
  for (const auto& [name, tally] : tallies_) {
    std::uint64_t n = tally->take();
    // Skipping zero avoids an empty entry for an idle link and a needless write.
    if (n == 0) continue;
    rec_.links[name].bytes += static_cast<std::int64_t>(n);
    dirty_ = true;
  }
}

std::int64_t UsageMeter::monthBytes(const std::string& link) const {
  std::lock_guard lock(mu_);
  auto it = rec_.links.find(link);
  return it != rec_.links.end() ? it->second.bytes : 0;
}

std::map<std::string, std::int64_t> UsageMeter::allMonthBytes() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [name, l] : rec_.links) out[name] = l.bytes;
  return out;
}

bool UsageMeter::takeNotice(const std::string& link, std::int64_t capMb) {
  // Check and mark happen under one lock, so two callers cannot both get true for the same cap.
  std::lock_guard lock(mu_);
  auto it = rec_.links.find(link);
  if (it == rec_.links.end() || !noticeDue(capMb, it->second)) return false;
  it->second.noticedCapMb = capMb;
  dirty_ = true;
  return true;
}

Status UsageMeter::save() {
  std::lock_guard lock(mu_);
  if (!dirty_) return {};
  // Written under mu_ so that two savers never race on the temporary file.
  Status st = writeFileAtomic(path_, encodeUsage(rec_), kUsageFileMode);
  // Cleared only after a successful write, and still under the lock, so no change can slip in
  // between and be taken as saved.
  if (st) dirty_ = false;
  return st;
}

UsageRecord UsageMeter::record() const {
  std::lock_guard lock(mu_);
  return rec_;
}

}  // namespace lumacord::core
