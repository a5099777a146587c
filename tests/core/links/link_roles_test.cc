#include "core/links/link_roles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "control/command.h"
#include "core/links/usage_meter.h"
#include "e2e/temp_dir.h"
#include "util/file.h"

namespace lumacord::core {
namespace {

using lumacord::testing::TempDir;
using nlohmann::json;

constexpr std::int64_t kMb = 1'000'000;

LinkRole backup() { return {Role::kBackup, 0}; }
LinkRole metered(std::int64_t capMb) { return {Role::kMetered, capMb}; }

// Which links carry nothing: standby links (backup, metered at the cap) while a link that
// does not stand by is usable; none once no such link is.
TEST(HeldBackLinks, Table) {
  struct Case {
    const char* what;
    std::vector<RoleView> links;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"no roles", {{"a", {}, 0, true}, {"b", {}, 0, true}}, {}},
      {"backup while a normal link is usable",
       {{"a", {}, 0, true}, {"w", backup(), 0, true}},
       {"w"}},
      {"backup takes over: the normal link is down, stalled or silent",
       {{"a", {}, 0, false}, {"w", backup(), 0, true}},
       {}},
      {"one of two normal links usable is enough",
       {{"a", {}, 0, false}, {"b", {}, 0, true}, {"w", backup(), 0, true}},
       {"w"}},
      {"metered below its cap carries like a normal link",
       {{"m", metered(100), 99 * kMb, true}, {"w", backup(), 0, true}},
       {"w"}},
      {"metered at its cap stands by",
       {{"a", {}, 0, true}, {"m", metered(100), 100 * kMb, true}},
       {"m"}},
      {"metered at its cap takes over with the backup when nothing else is usable",
       {{"a", {}, 0, false}, {"m", metered(100), 100 * kMb, true}, {"w", backup(), 0, true}},
       {}},
      {"only standby links: they carry", {{"w", backup(), 0, true}, {"v", backup(), 0, true}}, {}},
      {"an unusable standby link stays held back while a normal one is usable",
       {{"a", {}, 0, true}, {"w", backup(), 0, false}},
       {"w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(heldBackLinks(c.links), c.want);
  }
}

// A link with a run is usable only through a tunnel that is neither stalled nor silent; a
// link without a run (no tunnels wanted) is usable as it is.
TEST(LinkUses, Table) {
  auto tunnel = [](std::string name, bool stalled) {
    mux::TunnelStat t;
    t.Name = std::move(name);
    t.Stalled = stalled;
    return t;
  };
  std::vector<mux::TunnelStat> tunnels = {tunnel("a#0", true), tunnel("a#1", false),
                                          tunnel("b#0", true), tunnel("b#1", true),
                                          tunnel("ab#0", false)};
  auto uses = linkUses({"a", "b", "c", "d"}, {"a", "b", "c"}, tunnels);
  std::vector<std::pair<std::string, bool>> got;
  for (const LinkUse& u : uses) got.emplace_back(u.name, u.usable);
  std::vector<std::pair<std::string, bool>> want = {
      {"a", true}, {"b", false}, {"c", false}, {"d", true}};
  EXPECT_EQ(got, want);
}

// The "role" command's members, read as the core reads a line, and the role or German error.
TEST(RoleCommand, GoodAndBadInputs) {
  struct Case {
    const char* line;
    std::optional<LinkRole> want;  // nullopt: refused
    const char* error = "";        // part of the German text
  };
  const Case cases[] = {
      {R"({"cmd":"role","link":"en0","role":"normal"})", LinkRole{}},
      {R"({"cmd":"role","link":"wwan0","role":"backup"})", backup()},
      {R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":5000})", metered(5000)},
      {R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":1000000000})", metered(1000000000)},
      {R"({"cmd":"role","link":"","role":"backup"})", std::nullopt, "Keine Leitung"},
      {R"({"cmd":"role","role":"backup"})", std::nullopt, "Keine Leitung"},
      {R"({"cmd":"role","link":"en0","role":"reserve"})", std::nullopt, "Unbekannte Rolle"},
      {R"({"cmd":"role","link":"en0","role":"Backup"})", std::nullopt, "Unbekannte Rolle"},
      {R"({"cmd":"role","link":"en0"})", std::nullopt, "Unbekannte Rolle"},
      {R"({"cmd":"role","link":"en0","role":"backup","cap_mb":5})", std::nullopt,
       "nur für gemessene"},
      {R"({"cmd":"role","link":"en0","role":"normal","cap_mb":5})", std::nullopt,
       "nur für gemessene"},
      {R"({"cmd":"role","link":"en0","role":"metered"})", std::nullopt, "fehlt die Obergrenze"},
      // A cap of the wrong type reads as none.
      {R"({"cmd":"role","link":"en0","role":"metered","cap_mb":"5"})", std::nullopt,
       "fehlt die Obergrenze"},
      {R"({"cmd":"role","link":"en0","role":"metered","cap_mb":2.5})", std::nullopt,
       "fehlt die Obergrenze"},
      {R"({"cmd":"role","link":"en0","role":"metered","cap_mb":0})", std::nullopt,
       "mindestens 1 MB"},
      {R"({"cmd":"role","link":"en0","role":"metered","cap_mb":-3})", std::nullopt,
       "mindestens 1 MB"},
      {R"({"cmd":"role","link":"en0","role":"metered","cap_mb":1000000001})", std::nullopt,
       "höchstens 1000000000 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto cmd = control::readCommandLine(c.line);
    ASSERT_TRUE(cmd);
    Result<LinkRole> got = roleFromCommand(*cmd);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
}

TEST(MonthOf, LocalCalendarMonth) {
  // Mid-month noon: the same month in every time zone.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(monthOf(t), "2026-12");
  EXPECT_EQ(monthOf(t + std::chrono::hours(24 * 31)), "2027-01");
  // The first second of a local month belongs to it, the one before to the month before.
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  auto first = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(monthOf(first), "2026-12");
  EXPECT_EQ(monthOf(first - std::chrono::seconds(1)), "2026-11");
}

// Counting: tallies move into the record's month; a new month starts every link at 0 and
// forgets the notices; the notice is due once per month and cap.
TEST(UsageMeter, MonthRolloverAndNoticeOnce) {
  TempDir dir;
  UsageMeter meter(dir / "usage.json");
  auto usb = meter.tallyFor("usb0");
  EXPECT_EQ(meter.tallyFor("usb0"), usb);  // one tally per link
  usb->addRx(700 * kMb);
  usb->addTx(99 * kMb);
  meter.collect("2026-12");
  EXPECT_EQ(meter.monthBytes("usb0"), 799 * kMb);
  EXPECT_FALSE(meter.takeNotice("usb0", 1000));  // 79.9 %
  usb->addTx(kMb);
  meter.collect("2026-12");
  EXPECT_TRUE(meter.takeNotice("usb0", 1000));  // 80 %
  EXPECT_FALSE(meter.takeNotice("usb0", 1000));
  // A raised cap has its own notice, once its 80 % is reached.
  EXPECT_FALSE(meter.takeNotice("usb0", 2000));
  usb->addRx(800 * kMb);
  meter.collect("2026-12");
  EXPECT_TRUE(meter.takeNotice("usb0", 2000));
  EXPECT_FALSE(meter.takeNotice("usb0", 2000));

  usb->addRx(5);
  meter.collect("2027-01");
  EXPECT_EQ(meter.monthBytes("usb0"), 5);  // the bytes after the last collect count anew
  EXPECT_EQ(meter.record().month, "2027-01");
  usb->addRx(1600 * kMb);
  meter.collect("2027-01");
  EXPECT_TRUE(meter.takeNotice("usb0", 2000));  // a new month notices again
  EXPECT_FALSE(meter.takeNotice("other", 1));   // nothing counted
}

// The state file: written only when changed, read back as written, through a temporary
// file; a file that is not a record starts empty.
TEST(UsageMeter, StateFilePersistence) {
  TempDir dir;
  const std::string path = dir / "usage.json";
  {
    UsageMeter meter(path);
    meter.load();  // no file yet
    meter.tallyFor("usb0")->addRx(1234);
    meter.tallyFor("en0")->addTx(10);
    meter.collect("2026-12");
    ASSERT_TRUE(meter.save());
    EXPECT_FALSE(readFile(path + ".tmp"));
  }
  EXPECT_EQ(readFile(path),
            "{\n  \"month\": \"2026-12\",\n  \"links\": {\n    \"en0\": {\n      \"bytes\": 10\n"
            "    },\n    \"usb0\": {\n      \"bytes\": 1234\n    }\n  }\n}");
  UsageMeter again(path);
  again.load();
  EXPECT_EQ(again.monthBytes("usb0"), 1234);
  again.collect("2026-12");  // same month: kept
  EXPECT_EQ(again.monthBytes("usb0"), 1234);

  struct Case {
    const char* text;
    std::optional<UsageRecord> want;
  };
  const Case cases[] = {
      {R"({"month":"2026-12","links":{"a":{"bytes":5,"noticed_cap_mb":100}}})",
       UsageRecord{"2026-12", {{"a", {5, 100}}}}},
      {R"({"month":"2026-12","links":{"a":{"bytes":-5},"b":{"bytes":1.5},"c":"x","d":{}}})",
       UsageRecord{"2026-12", {}}},
      {R"({"month":"2026-12","links":{"a":{"bytes":5,"noticed_cap_mb":"x"}}})",
       UsageRecord{"2026-12", {{"a", {5, 0}}}}},
      {R"({"links":{}})", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeUsage(c.text), c.want);
  }
}

// The keeper on a manual clock, with a settings folder of its own and links the test sets.
class LinkRolesTest : public ::testing::Test {
 protected:
  LinkRolesTest() : settings_(dir_.path()) {}

  LinkRoles& roles() {
    if (!roles_) {
      roles_ = std::make_unique<LinkRoles>(
          LinkRoles::Deps{&settings_, &events_, &clock_, dir_ / "usage.json",
                          [this] {
                            std::lock_guard lock(mu_);
                            return links_;
                          },
                          [this](const std::string& link, bool standby) {
                            // The link manager, woken by this call, must see the new mark.
                            EXPECT_EQ(roles_->standsBy(link), standby) << link;
                            std::lock_guard lock(mu_);
                            marks_.emplace_back(link, standby);
                          },
                          [this] { ++stateEvents_; }});
    }
    return *roles_;
  }

  void setLinks(std::vector<LinkUse> links) {
    std::lock_guard lock(mu_);
    links_ = std::move(links);
  }
  std::vector<std::pair<std::string, bool>> takeMarks() {
    std::lock_guard lock(mu_);
    return std::exchange(marks_, {});
  }
  std::vector<json> takeEvents() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& l : lines_) out.push_back(json::parse(l));
    lines_.clear();
    return out;
  }
  void command(const char* line) {
    auto cmd = control::readCommandLine(line);
    ASSERT_TRUE(cmd);
    dispatcher_.dispatch(*cmd);
  }

  TempDir dir_;
  Settings settings_;
  ManualClock clock_;
  std::mutex mu_;  // guards the members below
  std::vector<std::string> lines_;
  std::vector<LinkUse> links_ = {{"en0", true}, {"usb0", true}};
  std::vector<std::pair<std::string, bool>> marks_;
  EventWriter events_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
  std::atomic<int> stateEvents_{0};
  control::Dispatcher dispatcher_;
  std::unique_ptr<LinkRoles> roles_;
};

// The command sets and clears roles in config.json and answers ok; a refused one changes
// nothing and answers with its German error.
TEST_F(LinkRolesTest, CommandChangesTheSettingsAndAnswers) {
  roles().addCommands(dispatcher_);
  command(R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":5000})");
  EXPECT_EQ(takeEvents(), std::vector<json>{json::parse(R"({"ev":"role","ok":true})")});
  EXPECT_EQ(stateEvents_.load(), 1);
  Config saved;
  decodeConfig(*readFile(settings_.path()), saved);
  EXPECT_EQ(roleOf(saved, "usb0"), metered(5000));
  EXPECT_EQ(roles().roleOf("usb0"), metered(5000));

  command(R"({"cmd":"role","link":"usb0","role":"backup","cap_mb":5000})");
  auto refused = takeEvents();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["ev"], "role");
  EXPECT_EQ(refused[0]["ok"], false);
  EXPECT_NE(refused[0]["error"].get<std::string>().find("nur für gemessene"), std::string::npos);
  EXPECT_EQ(stateEvents_.load(), 1);
  EXPECT_EQ(settings_.snapshot().roles.at("usb0"), metered(5000));

  command(R"({"cmd":"role","link":"usb0","role":"normal"})");
  EXPECT_TRUE(settings_.snapshot().roles.empty());
  EXPECT_EQ(roles().roleOf("usb0"), LinkRole{});
}

// A backup link is marked standby for the session at once and held back while a normal
// link is usable; it takes over when none is and gives the traffic back.
TEST_F(LinkRolesTest, BackupTakesOverAndGivesBack) {
  settings_.update([](Config& c) { c.roles["usb0"] = backup(); });
  roles().tick();
  EXPECT_EQ(takeMarks(), (std::vector<std::pair<std::string, bool>>{{"usb0", true}}));
  EXPECT_EQ(roles().heldBack(), std::set<std::string>{"usb0"});
  EXPECT_TRUE(roles().autoSkips("usb0"));
  EXPECT_FALSE(roles().autoSkips("en0"));
  EXPECT_TRUE(roles().standsBy("usb0"));
  EXPECT_FALSE(roles().standsBy("en0"));

  setLinks({{"en0", false}, {"usb0", true}});
  roles().tick();
  EXPECT_TRUE(roles().heldBack().empty());
  EXPECT_FALSE(roles().autoSkips("usb0"));
  EXPECT_TRUE(roles().standsBy("usb0"));  // the role: its tunnels keep their mark
  EXPECT_TRUE(takeMarks().empty());       // the session's mark is the role: it decides itself

  setLinks({{"en0", true}, {"usb0", true}});
  roles().tick();
  EXPECT_EQ(roles().heldBack(), std::set<std::string>{"usb0"});

  // Back to normal: the mark is lifted once.
  settings_.update([](Config& c) { c.roles.clear(); });
  roles().tick();
  roles().tick();
  EXPECT_EQ(takeMarks(), (std::vector<std::pair<std::string, bool>>{{"usb0", false}}));
  EXPECT_TRUE(roles().heldBack().empty());
  EXPECT_FALSE(roles().standsBy("usb0"));
}

// A metered link: skipped by automatic tests, noticed once at 80 %, standby at its cap until
// the cap is raised or the month ends.
TEST_F(LinkRolesTest, MeteredNoticeOnceAndCapActsAsBackup) {
  settings_.update([](Config& c) { c.roles["usb0"] = metered(100); });
  roles().addCommands(dispatcher_);
  auto usb = roles().tallyFor("usb0");
  roles().tick();
  EXPECT_TRUE(takeMarks().empty());
  EXPECT_TRUE(roles().heldBack().empty());
  EXPECT_TRUE(roles().autoSkips("usb0"));  // metered: never in an automatic test

  usb->addRx(80 * kMb);
  roles().tick();
  auto notices = takeEvents();
  ASSERT_EQ(notices.size(), 1u);
  const std::string month = monthOf(clock_.wallNow());
  EXPECT_EQ(notices[0], json::parse(R"({"ev":"usage","link":"usb0","month":")" + month +
                                    R"(","month_bytes":80000000,"cap_mb":100,"msg":)" +
                                    json(notices[0]["msg"]).dump() + "}"));
  EXPECT_NE(notices[0]["msg"].get<std::string>().find("80 MB von 100 MB"), std::string::npos);
  usb->addRx(kMb);
  roles().tick();
  EXPECT_TRUE(takeEvents().empty());  // once
  EXPECT_TRUE(roles().heldBack().empty());

  usb->addTx(19 * kMb);  // the cap: 100 MB
  roles().tick();
  EXPECT_EQ(takeMarks(), (std::vector<std::pair<std::string, bool>>{{"usb0", true}}));
  EXPECT_EQ(roles().heldBack(), std::set<std::string>{"usb0"});
  EXPECT_EQ(roles().monthBytes("usb0"), 100 * kMb);

  // Raising the cap lets it carry again at once.
  command(R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":200})");
  EXPECT_EQ(takeMarks(), (std::vector<std::pair<std::string, bool>>{{"usb0", false}}));
  EXPECT_TRUE(roles().heldBack().empty());
  takeEvents();

  // Capped again, then a new month starts it from 0.
  usb->addRx(100 * kMb);
  roles().tick();
  EXPECT_EQ(roles().heldBack(), std::set<std::string>{"usb0"});
  takeMarks();
  clock_.advance(std::chrono::hours(24 * 32));
  roles().tick();
  EXPECT_EQ(roles().monthBytes("usb0"), 0);
  EXPECT_TRUE(roles().heldBack().empty());
  EXPECT_EQ(takeMarks(), (std::vector<std::pair<std::string, bool>>{{"usb0", false}}));
}

// The state file is written at most every 10 s of the clock and at stop, and a new keeper
// goes on from it.
TEST_F(LinkRolesTest, StateFileEveryTenSecondsAndAtStop) {
  const std::string path = dir_ / "usage.json";
  roles().start();
  auto usb = roles().tallyFor("usb0");
  usb->addRx(1000);
  roles().tick();
  clock_.advance(std::chrono::seconds(9));
  roles().tick();
  EXPECT_FALSE(readFile(path));  // not yet: 9 s
  clock_.advance(std::chrono::seconds(1));
  roles().tick();
  auto saved = decodeUsage(readFile(path).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->links["usb0"].bytes, 1000);

  usb->addTx(500);
  roles().tick();
  EXPECT_EQ(decodeUsage(*readFile(path))->links["usb0"].bytes, 1000);  // within 10 s
  roles().stop();
  EXPECT_EQ(decodeUsage(*readFile(path))->links["usb0"].bytes, 1500);

  roles_.reset();
  roles().start();
  EXPECT_EQ(roles().monthBytes("usb0"), 1500);
  roles().stop();
}

}  // namespace
}  // namespace lumacord::core
