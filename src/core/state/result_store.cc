#include "core/state/result_store.h"

#include <nlohmann/json.hpp>

#include "util/file.h"
#include "util/json_out.h"

namespace lumacord::core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads key into out when present. A present key of the wrong type is an error; JSON null
// leaves the zero value, as a decoder of typed records does.
template <class T>
bool take(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!it->is_number_integer()) return false;
  } else {
    if (!it->is_number()) return false;
  }
  out = it->get<T>();
  return true;
}

void putUse(ordered_json& obj, const std::optional<DataUse>& used) {
  if (!used) return;
  obj["bytes_down"] = used->down;
  obj["bytes_up"] = used->up;
}

// "bytes_down" and "bytes_up" into out when both are there. A present key that is not a
// whole number from 0 is an error, as a key of the wrong type is.
bool takeUse(const json& obj, std::optional<DataUse>& out) {
  auto down = obj.find("bytes_down");
  auto up = obj.find("bytes_up");
  const bool hasDown = down != obj.end() && !down->is_null();
  const bool hasUp = up != obj.end() && !up->is_null();
  if ((hasDown && !down->is_number_unsigned()) || (hasUp && !up->is_number_unsigned())) {
    return false;
  }
  if (hasDown && hasUp) out = DataUse{down->get<std::uint64_t>(), up->get<std::uint64_t>()};
  return true;
}

}  // namespace

ordered_json toJson(const TestResult& r) {
  ordered_json links = nullptr;
  if (r.links) {
    links = ordered_json::array();
    for (const auto& l : *r.links) {
      ordered_json link{
          {"name", l.name}, {"label", l.label}, {"down", l.down}, {"up", l.up}, {"ping", l.ping}};
      putUse(link, l.used);
      links.push_back(std::move(link));
    }
  }
  ordered_json out{{"at", r.at},
                   {"down", r.down},
                   {"up", r.up},
                   {"ping", r.ping},
                   {"bonded", r.bonded},
                   {"auto", r.autoRun},
                   {"links", std::move(links)}};
  putUse(out, r.used);
  return out;
}

Result<TestResult> testResultFromJson(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("kein gültiges Testergebnis");
  TestResult r;
  bool ok = take(j, "at", r.at) && take(j, "down", r.down) && take(j, "up", r.up) &&
            take(j, "ping", r.ping) && take(j, "bonded", r.bonded) && take(j, "auto", r.autoRun) &&
            takeUse(j, r.used);
  if (auto it = j.find("links"); ok && it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("kein gültiges Testergebnis");
    r.links.emplace();
    for (const auto& e : *it) {
      if (!e.is_object()) return fail("kein gültiges Testergebnis");
      LinkResult l;
      ok = ok && take(e, "name", l.name) && take(e, "label", l.label) && take(e, "down", l.down) &&
           take(e, "up", l.up) && take(e, "ping", l.ping) && takeUse(e, l.used);
      r.links->push_back(std::move(l));
    }
  }
  if (!ok) return fail("kein gültiges Testergebnis");
  return r;
}

ResultStore::ResultStore(std::string dataDir) : path_(joinPath(dataDir, "letzter-test.json")) {}

void ResultStore::loadLast() {
  auto text = readFile(path_);
  if (!text) return;
  auto r = testResultFromJson(*text);
  if (!r || r->at <= 0) return;
  auto shared = std::make_shared<const TestResult>(std::move(*r));
  std::lock_guard lock(mu_);
  last_ = std::move(shared);
}

Status ResultStore::saveLast(TestResult r) {
  auto shared = std::make_shared<const TestResult>(std::move(r));
  {
    std::lock_guard lock(mu_);
    last_ = shared;
  }
  // Written after the lock is released; one test runs at a time, so writes never overlap.
  // Through a temporary file and a rename, so that a crash mid-write cannot destroy the
  // previous result.
  auto text = lumacord::json::compactInOrder(toJson(*shared));
  if (!text) return fail("Testergebnis nicht speicherbar");
  return writeFileAtomic(path_, *text, 0600);
}

std::shared_ptr<const TestResult> ResultStore::getLast() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::optional<LinkResult> ResultStore::lastFor(std::string_view name) const {
  auto last = getLast();
  if (!last || !last->links) return std::nullopt;
  for (const auto& l : *last->links) {
    if (l.name == name) return l;
  }
  return std::nullopt;
}

}  // namespace lumacord::core
