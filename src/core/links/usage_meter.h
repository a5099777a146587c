// The month's bytes of each link: counted on the sockets of every connection dialled over
// the link, summed per calendar month and kept in a state file of the settings folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_tally.h"
#include "util/error.h"

namespace lumacord::core {

// "YYYY-MM" of t in the local time zone: the calendar month bytes are counted in.
std::string monthOf(std::chrono::system_clock::time_point t);

// What the state file holds (usage.json). Members in this order; "links" maps each link
// name to {"bytes": N} plus "noticed_cap_mb" once the 80 % notice went out for that cap.
struct UsageRecord {
  std::string month;  // "YYYY-MM"; empty before the first count
  struct Link {
    std::int64_t bytes = 0;         // sent and received in `month`
    std::int64_t noticedCapMb = 0;  // the cap whose 80 % notice went out in `month`; 0: none
    bool operator==(const Link&) const = default;
  };
  std::map<std::string, Link> links;
  bool operator==(const UsageRecord&) const = default;
};

// Two-space indentation, no final newline.
std::string encodeUsage(const UsageRecord& r);
// nullopt when the text is not a usage record (not an object, no month text); entries
// whose values are not whole numbers from 0 are dropped.
std::optional<UsageRecord> decodeUsage(std::string_view text);

// Whether the 80 % notice of a cap is due: the month's bytes reached 80 % of capMb (MB of
// 10^6 bytes) and the notice did not go out for this cap this month.
bool noticeDue(std::int64_t capMb, const UsageRecord::Link& link);
// Whether the month's bytes reached the cap.
bool capReached(std::int64_t capMb, std::int64_t monthBytes);

// Thread-safe: connections count into tallies without a lock; collect() moves the tallies
// into the record under mu_.
class UsageMeter {
 public:
  // path: the state file (usage.json in the settings folder).
  explicit UsageMeter(std::string path) : path_(std::move(path)) {}
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;

  // Reads the state file; a missing or unreadable one starts empty. Call before counting.
  void load();

  // The tally connections over `link` count into; the same one for every call.
  std::shared_ptr<net::ByteTally> tallyFor(const std::string& link);

  // Adds every tally's bytes to the record's month, after starting `month` afresh (every
  // link at 0, no notice sent) when it is not the record's month.
  void collect(const std::string& month);

  // The link's bytes of the record's month (as of the last collect).
  std::int64_t monthBytes(const std::string& link) const;
  // Every counted link's bytes of the record's month.
  std::map<std::string, std::int64_t> allMonthBytes() const;

  // True once per month and cap when noticeDue: records that the notice goes out now.
  bool takeNotice(const std::string& link, std::int64_t capMb);

  // Writes the record when it changed since the last save, through a temporary file and a
  // rename. A failure keeps the record unsaved for the next call.
  Status save();

  UsageRecord record() const;

 private:
  const std::string path_;  // constant after construction

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<net::ByteTally>> tallies_;
  UsageRecord rec_;
  bool dirty_ = false;  // rec_ changed since the last save
};

}  // namespace lumacord::core
