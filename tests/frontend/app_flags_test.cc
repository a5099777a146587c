/*
 * Checks how the app's command line is split into options for the core and options the app keeps
 * for itself. Each accepted line goes through parseAppFlags() and, where the core matters, on
 * through coreArgs(), which writes the options back in one uniform form.
 */
#include <gtest/gtest.h>

#include "frontend/app.h"

namespace lumacord::frontend {
namespace {

TEST(AppFlags, CoreOptionsArePassedThroughAndAppOptionsKept) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> core;
    int uiPort;
    bool noBrowser;
  };
  // One or two dashes and "=value" or a separate value are equivalent, and come out as "-name",
  // "value". Only the first "=" separates, so "-test-direct=c=d" yields the value "c=d".
  // Everything after "--" is ignored.
  const Case cases[] = {
      {{}, {}, 0, false},
      {{"-dir", "/d", "--port=7000", "-test-links", "a=1.2.3.4:5,b=x=y", "-test-direct=c=d"},
       {"-dir", "/d", "-port", "7000", "-test-links", "a=1.2.3.4:5,b=x=y", "-test-direct", "c=d"},
       0,
       false},
      {{"-ui-port", "8123", "-no-browser"}, {}, 8123, true},
      {{"--ui-port=0", "-no-browser=false"}, {}, 0, false},
      {{"-no-browser", "--", "-dir", "/ignored"}, {}, 0, true},
      {{"-dir", ""}, {}, 0, false},  // an empty value is not passed on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<AppFlags> f = parseAppFlags(c.args);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(coreArgs(*f), c.core);
    EXPECT_EQ(f->uiPort, c.uiPort);
    EXPECT_EQ(f->noBrowser, c.noBrowser);
  }
}

TEST(AppFlags, BadCommandLinesAreErrors) {
  // Covers an unknown name, a missing value, ports that are negative, above 65535 or not wholly
  // numeric, a boolean that is neither true nor false, and a value given to -version.
  const std::vector<std::vector<std::string>> bad = {
      {"-unknown"},    {"-dir"},          {"-ui-port", "x"},     {"-ui-port", "70000"},
      {"-port", "-1"}, {"-port", "12ab"}, {"-no-browser=maybe"}, {"-version=true"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(parseAppFlags(args));
  }
  // Asking for help is a successful parse, not an error.
  EXPECT_TRUE(parseAppFlags(std::vector<std::string>{"-h"})->help);
}

// What -version prints is checked against the package's version by scripts/package-test.
TEST(AppFlags, VersionIsAFlag) {
  for (const char* arg : {"-version", "--version"}) {
    Result<AppFlags> f = parseAppFlags(std::vector<std::string>{arg, "-no-browser"});
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_TRUE(f->version);
  }
  EXPECT_FALSE(parseAppFlags(std::vector<std::string>{})->version);
}

}  // namespace
}  // namespace lumacord::frontend
