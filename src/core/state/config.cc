/*
 * Turns the settings record into JSON text and back. Decoding goes through a family of read
 * overloads picked by the type of the target field; the structured ones call the simple ones for
 * their members. A field is touched only by a usable value, so what cfg held before the call
 * serves as the default. Encoding leaves out most empty members and builds nested objects with
 * helpers that also serve the state event. The role spellings are shared by both directions.
 */
#include "core/state/config.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "util/json_out.h"

namespace lumacord::core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Field readers: each sets `out` only when the member is present with the right JSON type.
void read(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) out = it->get<bool>();
}

void read(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

// Integers must be written as integers and fit; 2.5, 1e3 or 2^64 keep the old value.
void read(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this case must come first. 9223372036854775808, one above the signed maximum, is
  // caught by the limit and leaves the old value.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
    }
  } else if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  }
}

void read(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  // Whole numbers are accepted here as well: a price written as 5 becomes 5.0.
  if (it != obj.end() && it->is_number()) out = it->get<double>();
}

// A list of names; entries that are not strings are skipped, the others kept in order.
void read(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  // Cleared only once the value is known to be an array: an empty array empties the list, while
  // null or a string leaves it alone.
  out.clear();
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

HetznerInfo decodeHetzner(const json& obj) {
  HetznerInfo h;
  read(obj, "id", h.id);
  read(obj, "type", h.type);
  read(obj, "location", h.location);
  read(obj, "city", h.city);
  read(obj, "eur_month", h.eurMonth);
  read(obj, "created", h.created);
  return h;
}

void read(const json& obj, const char* key, std::shared_ptr<const ServerCfg>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return;
  // Starts from a blank record instead of the old one, so a member missing in the file gets its
  // default and is not inherited. The record becomes visible through `out` only when it is
  // complete, and holders of the previous one are unaffected.
  auto s = std::make_shared<ServerCfg>();
  read(*it, "host", s->host);
  read(*it, "port", s->port);
  read(*it, "key", s->key);
  read(*it, "pin", s->pin);
  read(*it, "build", s->build);
  if (auto h = it->find("hetzner"); h != it->end() && h->is_object()) {
    s->hetzner = decodeHetzner(*h);
  }
  out = std::move(s);
}

// The "roles" object: entries that are not usable are skipped (see Config::roles).
void read(const json& obj, const char* key, std::map<std::string, LinkRole>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return;
  out.clear();
  for (const auto& [name, entry] : it->items()) {
    if (!entry.is_object()) continue;
    std::string spelling;
    read(entry, "role", spelling);
    std::optional<Role> role = roleFromSpelling(spelling);
    // A missing "role" leaves the spelling empty, which matches no role, so the entry is dropped
    // here. Normal is dropped too, since the map holds only links that differ from it.
    if (!role || *role == Role::kNormal) continue;
    LinkRole r{*role, 0};
    if (*role == Role::kMetered) {
      read(entry, "cap_mb", r.capMb);
      // Without a usable "cap_mb" the cap is still 0 and fails this check, so a metered link never
      // enters the map without a limit.
      if (r.capMb < 1 || r.capMb > kMaxCapMb) continue;
    }
    out.emplace(name, r);
  }
}

// The "rules" array: entries that are not usable are skipped (see Config::rules).
void read(const json& obj, const char* key, std::shared_ptr<const RuleList>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  auto rules = std::make_shared<RuleList>();
  for (const auto& entry : *it) {
    // The limit counts accepted rules, not entries, so unusable ones do not use up room. Once the
    // list is full, the remaining entries are passed over.
    if (!entry.is_object() || rules->size() >= kMaxRules) continue;
    RuleText text;
    read(entry, "host", text.host);
    read(entry, "way", text.way);
    // Each entry is parsed as a list of its own, so one that fails is dropped without taking its
    // neighbours along.
    auto rule = parseRules({text});
    if (rule) rules->push_back(std::move(rule->front()));
  }
  out = std::move(rules);
}

ordered_json serverJson(const ServerCfg& s) {
  ordered_json j{{"host", s.host}, {"port", s.port}, {"key", s.key}, {"pin", s.pin}};
  if (!s.build.empty()) j["build"] = s.build;
  if (s.hetzner) j["hetzner"] = hetznerJson(*s.hetzner);
  return j;
}

}  // namespace

std::string_view roleSpelling(Role r) {
  switch (r) {
    case Role::kBackup:
      return "backup";
    case Role::kMetered:
      return "metered";
    case Role::kNormal:
      // Leaves the switch for the shared return below, which also answers for a value outside the
      // enum.
      break;
  }
  return "normal";
}

std::optional<Role> roleFromSpelling(std::string_view s) {
  // Searches through roleSpelling instead of keeping a second table, so the two directions cannot
  // disagree. A new role must be added to this list, or its spelling will not be recognised when
  // read.
  for (Role r : {Role::kNormal, Role::kBackup, Role::kMetered}) {
    if (roleSpelling(r) == s) return r;
  }
  return std::nullopt;
}

LinkRole roleOf(const Config& cfg, const std::string& link) {
  auto it = cfg.roles.find(link);
  return it != cfg.roles.end() ? it->second : LinkRole{};
}

ordered_json rolesJson(const std::map<std::string, LinkRole>& roles) {
  // Created explicitly as an object, so that no roles gives {} and not null; rulesJson does the
  // same with its array.
  ordered_json j = ordered_json::object();
  for (const auto& [name, r] : roles) {
    ordered_json entry{{"role", std::string(roleSpelling(r.role))}};
    if (r.role == Role::kMetered) entry["cap_mb"] = r.capMb;
    j[name] = std::move(entry);
  }
  return j;
}

ordered_json rulesJson(const std::shared_ptr<const RuleList>& rules) {
  ordered_json j = ordered_json::array();
  if (!rules) return j;
  for (const HostRule& r : *rules) {
    j.push_back(ordered_json{{"host", r.pattern.text}, {"way", waySpelling(r.way)}});
  }
  return j;
}

ordered_json hetznerJson(const HetznerInfo& h) {
  return ordered_json{{"id", h.id},     {"type", h.type},          {"location", h.location},
                      {"city", h.city}, {"eur_month", h.eurMonth}, {"created", h.created}};
}

std::optional<std::string> encodeConfig(const Config& cfg) {
  ordered_json j;
  j["boost"] = cfg.boost;
  // Unlike the optional members, "off" is written even when empty, as null.
  j["off"] = cfg.off.empty() ? ordered_json(nullptr) : ordered_json(cfg.off);
  if (cfg.server) j["server"] = serverJson(*cfg.server);
  if (cfg.pending) j["pending"] = serverJson(*cfg.pending);
  if (cfg.perLink != 0) j["per_link"] = cfg.perLink;
  if (!cfg.mode.empty()) j["mode"] = cfg.mode;
  if (!cfg.primary.empty()) j["primary"] = cfg.primary;
  j["launched"] = cfg.launched;
  if (!cfg.roles.empty()) j["roles"] = rolesJson(cfg.roles);
  if (cfg.rules && !cfg.rules->empty()) j["rules"] = rulesJson(cfg.rules);
  return lumacord::json::indented(j);
}

void decodeConfig(std::string_view text, Config& cfg) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // filters out before cfg is touched.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return;
  read(j, "boost", cfg.boost);
  read(j, "off", cfg.off);
  read(j, "server", cfg.server);
  read(j, "pending", cfg.pending);
  read(j, "per_link", cfg.perLink);
  read(j, "mode", cfg.mode);
  read(j, "primary", cfg.primary);
  read(j, "launched", cfg.launched);
  read(j, "roles", cfg.roles);
  read(j, "rules", cfg.rules);
}

}  // namespace lumacord::core
