/*
 * Sends "rules" command lines through a real dispatcher and checks three results: the answer
 * event, the rules stored on disk and the number of state events. The fixture keeps its settings
 * in a temporary directory and collects written events in memory. One test runs a sequence in
 * which each step builds on the list the earlier ones left stored.
 */
#include "core/proxy/rule_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "control/command.h"
#include "e2e/temp_dir.h"
#include "util/file.h"

namespace lumacord::core {
namespace {

using lumacord::testing::TempDir;
using nlohmann::json;

class RuleCommandTest : public ::testing::Test {
 protected:
  RuleCommandTest() : settings_(dir_.path()) {
    // The handlers keep pointers into this fixture. dispatcher_ is declared last and so destroyed
    // first, before what they point to.
    addRuleCommands(dispatcher_, {&settings_, &events_, [this] { ++stateEvents_; }});
  }

  // The command's answer (the one event it wrote).
  json command(const std::string& line) {
    auto cmd = control::readCommandLine(line);
    EXPECT_TRUE(cmd);
    if (!cmd) return nullptr;
    // Dispatched before mu_ is taken, because the event callback locks it too and a std::mutex
    // must not be locked twice by one thread. The answer must be written by the time this returns.
    dispatcher_.dispatch(*cmd);
    std::lock_guard lock(mu_);
    EXPECT_EQ(lines_.size(), 1u);
    json out = lines_.empty() ? json() : json::parse(lines_.back());
    lines_.clear();
    return out;
  }
  // The rules as config.json holds them.
  json savedRules() {
    Config saved;
    // Read from the file rather than from settings_, so it shows what was really stored. A file
    // that cannot be read counts as empty text.
    decodeConfig(readFile(settings_.path()).value_or(""), saved);
    return json::parse(rulesJson(saved.rules).dump());
  }

  TempDir dir_;
  Settings settings_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  EventWriter events_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
  int stateEvents_ = 0;
  control::Dispatcher dispatcher_;
};

// A good list replaces the stored one whole and is answered ok, followed by a state event; a
// list with one bad rule stores nothing and is answered with the German error naming it.
TEST_F(RuleCommandTest, ReplacesTheListOrStoresNothing) {
  // No link is set up here, so "link:eth9" is accepted by its form alone.
  EXPECT_EQ(command(R"({"cmd":"rules","rules":[{"host":"example.com","way":"direct"},)"
                    R"({"host":"10.0.0.0/8","way":"link:eth9"}]})"),
            json::parse(R"({"ev":"rules","ok":true})"));
  EXPECT_EQ(stateEvents_, 1);
  const json two = json::parse(
      R"([{"host":"example.com","way":"direct"},{"host":"10.0.0.0/8","way":"link:eth9"}])");
  EXPECT_EQ(savedRules(), two);

  struct Case {
    const char* line;
    const char* error;
  };
  // Rules are numbered from 1 in the errors. In the first case rule 1 is good and still must not
  // be stored. A missing host counts as an empty pattern, and /40 exceeds the 32 bits of an IPv4
  // address.
  const Case bad[] = {
      {R"({"cmd":"rules","rules":[{"host":"a.example","way":"bond"},{"host":"b c","way":"bond"}]})",
       "Regel 2 („b c“): Das Muster enthält Leerzeichen"},
      {R"({"cmd":"rules","rules":[{"host":"a.example","way":"link:"}]})",
       "Regel 1 („a.example“): Beim Weg link:NAME fehlt der Name der Leitung (etwa link:en0)"},
      {R"({"cmd":"rules","rules":[{"way":"bond"}]})", "Regel 1 („“): Das Muster ist leer"},
      {R"({"cmd":"rules","rules":[{"host":"10.0.0.0/40","way":"direct"}]})",
       "Regel 1 („10.0.0.0/40“): Keine gültige Netzangabe (CIDR), etwa 192.168.0.0/16 oder "
       "2001:db8::/32"},
      {R"({"cmd":"rules"})", "Die Regeln fehlen: \"rules\" muss eine Liste sein"},
      {R"({"cmd":"rules","rules":{}})", "Die Regeln fehlen: \"rules\" muss eine Liste sein"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(command(c.line), (json{{"ev", "rules"}, {"ok", false}, {"error", c.error}}));
    EXPECT_EQ(savedRules(), two);
  }
  // Still 1: the refused lists caused no state event.
  EXPECT_EQ(stateEvents_, 1);

  // 201 rules are too many; an empty list removes every rule.
  std::string many = R"({"cmd":"rules","rules":[)";
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"host":"a","way":"bond"})";
  json tooMany = command(many + "]}");
  EXPECT_EQ(tooMany["ok"], false);
  EXPECT_EQ(savedRules(), two);
  // An empty list is a valid command, unlike a missing one, which was refused above.
  EXPECT_EQ(command(R"({"cmd":"rules","rules":[]})"), json::parse(R"({"ev":"rules","ok":true})"));
  EXPECT_EQ(savedRules(), json::array());
}

}  // namespace
}  // namespace lumacord::core
