// The one stored speed-test result: the latest test that measured anything, kept in memory
// and in "letzter-test.json" in the settings directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumacord::core {

// The data a test moved, as counted while it ran (not estimated from its rates): bytes
// received and sent. JSON "bytes_down" and "bytes_up"; both are missing from results of
// builds that did not count them.
struct DataUse {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  std::uint64_t total() const { return down + up; }
  bool operator==(const DataUse&) const = default;
};

// One link's part of a result. Rates in Mbit/s, ping in milliseconds (0: unknown).
struct LinkResult {
  std::string name;   // interface name, never empty in a stored entry
  std::string label;  // display label at test time
  double down = 0;
  double up = 0;
  double ping = 0;
  std::optional<DataUse> used;  // what the test moved over this link
  bool operator==(const LinkResult&) const = default;
};

// One finished test. A link counts as measured when its down or up is above 0.
struct TestResult {
  std::int64_t at = 0;  // finish time, milliseconds since the Unix epoch; <= 0 is invalid
  double down = 0;      // Mbit/s, all links together
  double up = 0;
  double ping = 0;  // smallest positive per-link round trip, ms; 0 when none
  bool bonded = false;
  bool autoRun = false;  // JSON "auto"
  // nullopt is written as null: the unbound measurement that names no link.
  std::optional<std::vector<LinkResult>> links;
  std::optional<DataUse> used;  // what the whole test moved, over every link
  bool operator==(const TestResult&) const = default;
};

// The JSON object of a result, keys in their defined order.
nlohmann::ordered_json toJson(const TestResult& r);
// Decodes a result; fails on invalid JSON or a key of the wrong type. Unknown keys are
// ignored, missing keys keep their zero values.
Result<TestResult> testResultFromJson(std::string_view text);

class ResultStore {
 public:
  // dataDir: the settings directory holding "letzter-test.json".
  explicit ResultStore(std::string dataDir);

  // Publishes the file's result when the file exists, decodes and has "at" > 0.
  void loadLast();
  // Publishes r, then writes the file (owner-only). A write failure is returned; the
  // published result stays either way.
  Status saveLast(TestResult r);
  // The current result, shared and read-only; null when there is none.
  std::shared_ptr<const TestResult> getLast() const;
  // The first link entry of the current result whose name equals `name` byte for byte.
  std::optional<LinkResult> lastFor(std::string_view name) const;

 private:
  const std::string path_;
  mutable std::mutex mu_;                   // the result lock; guards last_ (the reference only)
  std::shared_ptr<const TestResult> last_;  // guarded by mu_
};

}  // namespace lumacord::core
