#include "core/state/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumacord::core {
namespace {

std::shared_ptr<const ServerCfg> server(std::string build, std::optional<HetznerInfo> h) {
  auto s = std::make_shared<ServerCfg>();
  s->host = "203.0.113.7";
  s->port = 443;
  s->key = std::string(64, 'a');
  s->pin = std::string(64, 'b');
  s->build = std::move(build);
  s->hetzner = std::move(h);
  return s;
}

TEST(EncodeConfig, FirstStartWithoutServer) {
  Config c;
  c.perLink = 2;
  c.launched = 1;
  EXPECT_EQ(encodeConfig(c),
            "{\n  \"boost\": false,\n  \"off\": null,\n  \"per_link\": 2,\n  \"launched\": 1\n}");
}

TEST(EncodeConfig, EveryMemberInItsOrder) {
  Config c;
  c.boost = true;
  c.off = {"en5", "en0"};
  c.server = server("2", HetznerInfo{42, "cx22", "nbg1", "Nürnberg", 4.51, "2025-01-02T03:04:05Z"});
  c.pending = server("", std::nullopt);
  c.perLink = 5;
  c.mode = "bond";
  c.primary = "en0";
  c.launched = 7;
  std::string key(64, 'a'), pin(64, 'b');
  EXPECT_EQ(encodeConfig(c), R"({
  "boost": true,
  "off": [
    "en5",
    "en0"
  ],
  "server": {
    "host": "203.0.113.7",
    "port": 443,
    "key": ")" + key + R"(",
    "pin": ")" + pin + R"(",
    "build": "2",
    "hetzner": {
      "id": 42,
      "type": "cx22",
      "location": "nbg1",
      "city": "Nürnberg",
      "eur_month": 4.51,
      "created": "2025-01-02T03:04:05Z"
    }
  },
  "pending": {
    "host": "203.0.113.7",
    "port": 443,
    "key": ")" + key + R"(",
    "pin": ")" + pin + R"("
  },
  "per_link": 5,
  "mode": "bond",
  "primary": "en0",
  "launched": 7
})");
}

TEST(EncodeConfig, NonFinitePriceIsNotWritten) {
  Config c;
  c.server = server("2", HetznerInfo{1, "t", "l", "c", std::nan(""), "x"});
  EXPECT_EQ(encodeConfig(c), std::nullopt);
}

TEST(DecodeConfig, EncodeDecodeKeepsEveryField) {
  Config c;
  c.boost = true;
  c.off = {"en5", "en0", "en5"};
  c.server = server("2", HetznerInfo{9007199254740993, "cx22", "fsn1", "Falkenstein", 3.79, "t"});
  c.pending = server("1", std::nullopt);
  c.perLink = 5;
  c.mode = "bond";
  c.primary = "en0";
  c.launched = 3;
  Config d;
  decodeConfig(*encodeConfig(c), d);
  EXPECT_EQ(encodeConfig(d), encodeConfig(c));
  EXPECT_EQ(*d.server, *c.server);
  EXPECT_EQ(*d.pending, *c.pending);
}

// A key of the wrong JSON type keeps its default; the other keys still apply.
TEST(DecodeConfig, WrongTypesKeepDefaults) {
  struct Case {
    const char* text;
    const char* want;  // encoded result
  };
  const Case cases[] = {
      {R"({"boost":"yes","launched":4})",
       "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 4\n}"},
      {R"({"boost":true,"launched":"4"})",
       "{\n  \"boost\": true,\n  \"off\": null,\n  \"launched\": 0\n}"},
      {R"({"off":"en0","per_link":2.5,"launched":1e3})",
       "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}"},
      {R"({"per_link":18446744073709551615,"mode":5,"primary":null,"launched":-2})",
       "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": -2\n}"},
      {R"({"off":null,"server":"x","pending":[],"boost":true})",
       "{\n  \"boost\": true,\n  \"off\": null,\n  \"launched\": 0\n}"},
      // Entries that are not names are skipped; the names stay, in order.
      {R"({"off":["en0",5,null,"en1"]})",
       "{\n  \"boost\": false,\n  \"off\": [\n    \"en0\",\n    \"en1\"\n  ],\n  \"launched\": "
       "0\n}"},
      {R"({"off":[]})", "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}"},
      // Keys are matched exactly; unknown keys are ignored.
      {R"({"Boost":true,"extra":{"a":1},"launched":2})",
       "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 2\n}"},
      // Not one JSON object: nothing applies.
      {R"({"boost":true} x)", "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}"},
      {R"([{"boost":true}])", "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}"},
      {"", "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}"},
      {R"({"boost":true,)", "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    decodeConfig(c.text, cfg);
    EXPECT_EQ(encodeConfig(cfg), c.want);
  }
}

TEST(DecodeConfig, WrongTypesInsideServerRecords) {
  Config cfg;
  decodeConfig(R"({"server":{"host":"h","port":"443","key":"k","pin":"p","build":2,
                  "hetzner":{"id":"7","type":"cx22","eur_month":"4","city":"X"}},
                  "pending":{"host":"p","hetzner":"none"}})",
               cfg);
  ASSERT_TRUE(cfg.server);
  EXPECT_EQ(cfg.server->host, "h");
  EXPECT_EQ(cfg.server->port, 0);
  EXPECT_EQ(cfg.server->key, "k");
  EXPECT_EQ(cfg.server->build, "");
  ASSERT_TRUE(cfg.server->hetzner);
  EXPECT_EQ(*cfg.server->hetzner, (HetznerInfo{0, "cx22", "", "X", 0, ""}));
  ASSERT_TRUE(cfg.pending);
  EXPECT_EQ(cfg.pending->host, "p");
  EXPECT_FALSE(cfg.pending->hetzner);
}

// Roles: written after every older member and only when a link has one, so a file without
// roles reads and writes as before; what reads back is what was written.
TEST(ConfigRoles, RoundTripAndOlderFiles) {
  Config c;
  c.launched = 2;
  c.roles["wwan0"] = {Role::kBackup, 0};
  c.roles["usb0"] = {Role::kMetered, 5000};
  const std::string want =
      "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 2,\n  \"roles\": {\n"
      "    \"usb0\": {\n      \"role\": \"metered\",\n      \"cap_mb\": 5000\n    },\n"
      "    \"wwan0\": {\n      \"role\": \"backup\"\n    }\n  }\n}";
  EXPECT_EQ(encodeConfig(c), want);
  Config d;
  decodeConfig(want, d);
  EXPECT_EQ(d.roles, c.roles);
  EXPECT_EQ(roleOf(d, "usb0"), (LinkRole{Role::kMetered, 5000}));
  EXPECT_EQ(roleOf(d, "en0"), LinkRole{});

  // A file of an older core: no roles, every link normal, and it is written back unchanged.
  const std::string older =
      "{\n  \"boost\": true,\n  \"off\": [\n    \"en1\"\n  ],\n  \"per_link\": 2,\n  "
      "\"mode\": \"bond\",\n  \"launched\": 9\n}";
  Config o;
  decodeConfig(older, o);
  EXPECT_TRUE(o.roles.empty());
  EXPECT_EQ(roleOf(o, "en1").role, Role::kNormal);
  EXPECT_EQ(encodeConfig(o), older);
}

// Entries the reader cannot use make that link normal; the usable ones stay.
TEST(ConfigRoles, UnusableEntriesAreNormal) {
  struct Case {
    const char* roles;
    std::map<std::string, LinkRole> want;
  };
  const Case cases[] = {
      {R"({"a":{"role":"backup"},"b":{"role":"metered","cap_mb":1}})",
       {{"a", {Role::kBackup, 0}}, {"b", {Role::kMetered, 1}}}},
      // A cap on a backup link is not kept; a normal entry is the same as none.
      {R"({"a":{"role":"backup","cap_mb":7},"b":{"role":"normal"}})", {{"a", {Role::kBackup, 0}}}},
      {R"({"a":{"role":"Backup"},"b":{"role":" backup"},"c":{"role":5}})", {}},
      {R"({"a":"backup","b":["metered"],"c":null})", {}},
      {R"({"a":{"role":"metered"}})", {}},
      {R"({"a":{"role":"metered","cap_mb":0}})", {}},
      {R"({"a":{"role":"metered","cap_mb":-5}})", {}},
      {R"({"a":{"role":"metered","cap_mb":2.5}})", {}},
      {R"({"a":{"role":"metered","cap_mb":"100"}})", {}},
      {R"({"a":{"role":"metered","cap_mb":1000000001}})", {}},
      {R"({"a":{"role":"metered","cap_mb":1000000000}})", {{"a", {Role::kMetered, 1000000000}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roles);
    Config cfg;
    cfg.roles["old"] = {Role::kBackup, 0};  // a usable "roles" object replaces what was there
    decodeConfig(std::string(R"({"roles":)") + c.roles + "}", cfg);
    EXPECT_EQ(cfg.roles, c.want);
  }
  // "roles" of the wrong type keeps the record's roles.
  Config kept;
  kept.roles["old"] = {Role::kBackup, 0};
  decodeConfig(R"({"roles":["old"]})", kept);
  EXPECT_EQ(kept.roles, (std::map<std::string, LinkRole>{{"old", {Role::kBackup, 0}}}));
}

// Rules: written last and only when there are some, in their order, as given; a file of an
// older core (no "rules") reads as no rules and writes back unchanged (above, and here with
// roles). Entries the reader cannot use are dropped, the others keep their order.
TEST(ConfigRules, RoundTripAndUnusableEntries) {
  Config c;
  c.launched = 3;
  c.rules = std::make_shared<const RuleList>(*parseRules(
      {{"Example.COM", "direct"}, {"10.0.0.0/8", "link:eth0"}, {"*.big.example", "bond"}}));
  const std::string want =
      "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 3,\n  \"rules\": [\n"
      "    {\n      \"host\": \"Example.COM\",\n      \"way\": \"direct\"\n    },\n"
      "    {\n      \"host\": \"10.0.0.0/8\",\n      \"way\": \"link:eth0\"\n    },\n"
      "    {\n      \"host\": \"*.big.example\",\n      \"way\": \"bond\"\n    }\n  ]\n}";
  EXPECT_EQ(encodeConfig(c), want);
  Config d;
  decodeConfig(want, d);
  ASSERT_TRUE(d.rules);
  EXPECT_EQ(rulesJson(d.rules), rulesJson(c.rules));
  EXPECT_EQ(encodeConfig(d), want);

  Config e;
  e.rules = std::make_shared<const RuleList>();  // no rules: no member
  EXPECT_EQ(encodeConfig(e), "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 0\n}");

  Config bad;
  decodeConfig(R"({"rules":[{"host":"a b","way":"direct"},{"host":"ok.example","way":"bond"},)"
               R"({"host":"x.example","way":"Bond"},"x",{"host":"y.example"},)"
               R"({"host":"::1","way":"link:"},{"host":"::1/128","way":"link:lo"}]})",
               bad);
  EXPECT_EQ(rulesJson(bad.rules).dump(),
            R"([{"host":"ok.example","way":"bond"},{"host":"::1/128","way":"link:lo"}])");
}

}  // namespace
}  // namespace lumacord::core
