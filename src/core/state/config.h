// The settings record: every durable user choice of the core, mirrored to config.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/host_rule.h"

namespace lumacord::core {

// Facts about a server rented on Hetzner Cloud. Every field is always written.
struct HetznerInfo {
  std::int64_t id = 0;   // "id": the server's identifier at Hetzner
  std::string type;      // "type": server type name
  std::string location;  // "location": location code
  std::string city;      // "city": the location's display name
  double eurMonth = 0;   // "eur_month": total monthly price in euro
  std::string created;   // "created": creation time as the provisioning code writes it
  bool operator==(const HetznerInfo&) const = default;
};

// How to reach one relay server. Records reachable from the settings are never changed in
// place: a change publishes a new record, so holders of an older one keep a consistent view.
struct ServerCfg {
  std::string host;       // "host": IPv4 address text or a host name
  std::int64_t port = 0;  // "port"
  std::string key;        // "key": the 32-byte client key as 64 hexadecimal digits (a secret)
  std::string pin;        // "pin": SHA-256 of the server certificate, 64 hexadecimal digits
  std::string build;      // "build": server software generation; written only when not empty
  std::optional<HetznerInfo> hetzner;  // "hetzner": only for servers rented by this core
  bool operator==(const ServerCfg&) const = default;
};

// What a link is for. Normal links carry traffic as always; a backup link carries nothing
// while a normal link is usable; a metered link counts its bytes per calendar month and
// behaves as a backup link once its monthly cap is reached.
enum class Role { kNormal, kBackup, kMetered };

// "normal", "backup", "metered": the spelling of the file, the command and the events.
std::string_view roleSpelling(Role r);
// The role a spelling names exactly; nullopt for any other text.
std::optional<Role> roleFromSpelling(std::string_view s);

// One link's role. capMb is the monthly cap in MB (10^6 bytes), positive, and only used by
// kMetered (0 for the others).
struct LinkRole {
  Role role = Role::kNormal;
  std::int64_t capMb = 0;
  bool operator==(const LinkRole&) const = default;
};

// The largest cap a metered link may have, in MB: its bytes stay far from overflow.
inline constexpr std::int64_t kMaxCapMb = 1'000'000'000;

// The settings record, fields in the order config.json lists them.
struct Config {
  bool boost = false;            // "boost"
  std::vector<std::string> off;  // "off": switched-off link names; null in the file when empty
  std::shared_ptr<const ServerCfg> server;   // "server": only when present
  std::shared_ptr<const ServerCfg> pending;  // "pending": a replacement being set up
  std::int64_t perLink = 0;                  // "per_link": tunnels per link; written when not 0
  std::string mode;           // "mode": control::configSpelling; written when not empty
  std::string primary;        // "primary": preferred primary link; written when not empty
  std::int64_t launched = 0;  // "launched": number of starts
  // "roles": link name -> role, only links that are not normal; written when not empty as
  // {"NAME": {"role": "backup"}, "NAME": {"role": "metered", "cap_mb": N}}. An entry the
  // reader cannot use (unknown role, metered without a cap from 1 to kMaxCapMb) is dropped:
  // that link is normal.
  std::map<std::string, LinkRole> roles;
  // "rules": the ordered rules per host, written when not empty as [{"host": "example.com",
  // "way": "direct"}, ...]. Never changed in place: a change stores a new list, so a
  // connection that took the pointer under cfgMu keeps a consistent list without the lock.
  // Null or empty: no rules. The reader drops an entry it cannot use (a bad pattern or way)
  // and keeps at most kMaxRules.
  std::shared_ptr<const RuleList> rules;
};

// The role of a link: its entry in roles, else normal.
LinkRole roleOf(const Config& cfg, const std::string& link);

// The file form: two-space indentation, members in the order above, no final newline.
// nullopt only when a number cannot be written (a non-finite price).
std::optional<std::string> encodeConfig(const Config& cfg);

// Applies the members of a config.json text to cfg. Text that is not one valid JSON object
// changes nothing. Every known key that is present sets its field; a key whose value has the
// wrong JSON type (or null) leaves that field as it was, and the other keys still apply.
// Unknown keys are ignored; keys are matched case-sensitively.
void decodeConfig(std::string_view text, Config& cfg);

// The "roles" object of the file (also used by the state event): link name -> {"role"} plus
// "cap_mb" for metered links.
nlohmann::ordered_json rolesJson(const std::map<std::string, LinkRole>& roles);

// The "rules" array of the file (also used by the state event): [{"host", "way"}, ...] in
// order; an empty array for null.
nlohmann::ordered_json rulesJson(const std::shared_ptr<const RuleList>& rules);

// The JSON object of a Hetzner record with its file keys (also used by the state event).
nlohmann::ordered_json hetznerJson(const HetznerInfo& h);

}  // namespace lumacord::core
