/*
 * Runs the option parser and the name map parser over tables of inputs and expected results, and
 * searches the usage text for each option and its German help. In both tables a row stands alone:
 * the loop parses its input afresh and compares the result under a trace naming that input. The
 * checks are EXPECT, not ASSERT, so a failing row does not hide the ones after it.
 */
#include "core/app/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumacord::core {
namespace {

using Outcome = FlagParse::Outcome;

// The views in args point at string literals, so they stay valid for the whole test.
struct FlagCase {
  std::vector<std::string_view> args;
  Outcome outcome;
  Flags want;  // compared for kRun only
};

TEST(ParseFlags, Table) {
  // Starts from default Flags and changes only what the row names, so the comparison also catches
  // an option that alters an unrelated field.
  auto with = [](auto set) {
    Flags f;
    set(f);
    return f;
  };
  const FlagCase cases[] = {
      {{}, Outcome::kRun, Flags{}},
      {{"-dir", "/x"}, Outcome::kRun, with([](Flags& f) { f.dir = "/x"; })},
      {{"--dir=/x"}, Outcome::kRun, with([](Flags& f) { f.dir = "/x"; })},
      {{"-dir="}, Outcome::kRun, Flags{}},
      // The next argument is the value, even when it looks like an option.
      {{"-dir", "-port"}, Outcome::kRun, with([](Flags& f) { f.dir = "-port"; })},
      {{"-port", "9000"}, Outcome::kRun, with([](Flags& f) { f.port = 9000; })},
      {{"--port=-1"}, Outcome::kRun, with([](Flags& f) { f.port = -1; })},
      {{"-test-links", "a=b", "--test-direct", "c=d"}, Outcome::kRun, with([](Flags& f) {
         f.testLinks = "a=b";
         f.testDirect = "c=d";
       })},
      // A later occurrence wins.
      {{"-port=1", "-port=2"}, Outcome::kRun, with([](Flags& f) { f.port = 2; })},
      {{"-version"}, Outcome::kRun, with([](Flags& f) { f.version = true; })},
      {{"--version=true"}, Outcome::kRun, with([](Flags& f) { f.version = true; })},
      {{"-version=false"}, Outcome::kRun, Flags{}},
      {{"-version=0"}, Outcome::kRun, Flags{}},
      {{"-version=T"}, Outcome::kRun, with([](Flags& f) { f.version = true; })},
      // The flag takes no separate value: "false" is the first non-option and ends parsing.
      {{"-version", "false", "-port", "x"}, Outcome::kRun, with([](Flags& f) {
         // Port keeps its default: had parsing gone on past "false", the value "x" would have made
         // the outcome kBad.
         f.version = true;
       })},
      // Parsing stops at the first non-option, and after "--".
      {{"extra", "-bogus"}, Outcome::kRun, Flags{}},
      {{"-port", "1", "-", "-bogus"}, Outcome::kRun, with([](Flags& f) { f.port = 1; })},
      {{"--", "-bogus"}, Outcome::kRun, Flags{}},
      {{"-dir", "d", "--", "-version"}, Outcome::kRun, with([](Flags& f) { f.dir = "d"; })},
      {{"-h"}, Outcome::kHelp, Flags{}},
      {{"--help"}, Outcome::kHelp, Flags{}},
      {{"-help=no"}, Outcome::kHelp, Flags{}},
      {{"-port", "1", "-h", "-bogus"}, Outcome::kHelp, Flags{}},
      {{"-bogus"}, Outcome::kBad, Flags{}},
      {{"-Dir", "x"}, Outcome::kBad, Flags{}},
      {{"-port", "abc"}, Outcome::kBad, Flags{}},
      {{"-port=12x"}, Outcome::kBad, Flags{}},
      {{"-port=1.5"}, Outcome::kBad, Flags{}},
      {{"-port="}, Outcome::kBad, Flags{}},
      {{"-port=99999999999999999999"}, Outcome::kBad, Flags{}},
      {{"-port"}, Outcome::kBad, Flags{}},
      {{"-dir"}, Outcome::kBad, Flags{}},
      {{"-version=yes"}, Outcome::kBad, Flags{}},
      {{"---dir=x"}, Outcome::kBad, Flags{}},
      {{"-=x"}, Outcome::kBad, Flags{}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    FlagParse p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Only the presence of an error text is checked, so its wording can change freely.
    if (c.outcome == Outcome::kBad) {
      EXPECT_FALSE(p.error.empty());
    }
    // For help and bad input the flags are left unchecked: in "-port 1 -h" the port may or may not
    // have been stored.
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(p.flags.dir, c.want.dir);
    EXPECT_EQ(p.flags.testLinks, c.want.testLinks);
    EXPECT_EQ(p.flags.testDirect, c.want.testDirect);
    EXPECT_EQ(p.flags.port, c.want.port);
    EXPECT_EQ(p.flags.version, c.want.version);
  }
}

TEST(ParseFlags, UsageListsEveryOptionWithItsHelp) {
  std::string usage = usageText();
  for (const char* s :
       {"-dir", "Ordner für Einstellungen", "-test-links", "Testmodus: name=adresse,…",
        "-test-direct", "Testmodus: name=adresse,… für direkte Verbindungen", "-port",
        "lokaler Proxy-Port", "-version", "Version"}) {
    // Each string is searched from the start, so the order of the options is not checked.
    EXPECT_NE(usage.find(s), std::string::npos) << s;
  }
}

TEST(ParseNameMap, Table) {
  struct Case {
    std::string_view value;
    // No value (nullopt) differs from an empty map: "" gives the first, while "abc" gives a map
    // without entries.
    std::optional<NameMap> want;
  };
  // Commas separate entries and the first "=" ends the name, so "b=x=y" maps b to "x=y". In
  // "a=1,junk,a=2" the entry without "=" is dropped and the later a wins. Spaces and empty names
  // are kept.
  const Case cases[] = {
      {"", std::nullopt},
      {"abc", NameMap{}},
      {",", NameMap{}},
      {"a=127.0.0.1:9000,b=x=y", NameMap{{"a", "127.0.0.1:9000"}, {"b", "x=y"}}},
      {"a=1,junk,a=2", NameMap{{"a", "2"}}},
      {" a = 1 ,=2", NameMap{{" a ", " 1 "}, {"", "2"}}},
      {"a=", NameMap{{"a", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(parseNameMap(c.value), c.want);
  }
}

}  // namespace
}  // namespace lumacord::core
