#include "core/app/command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumacord::core {
namespace {

TEST(DecodeCommand, OnlyOneJsonObjectIsACommand) {
  struct Case {
    std::string_view line;
    const char* want;  // the decoded command as JSON text, or null for "skipped"
  };
  const Case cases[] = {
      {R"({"cmd":"state"})", R"({"cmd":"state"})"},
      {" \t{\"cmd\" : \"state\"}  ", R"({"cmd":"state"})"},
      {"null", "{}"},
      {" null ", "{}"},
      {"{}", "{}"},
      {"", nullptr},
      {"   ", nullptr},
      {R"([{"cmd":"state"}])", nullptr},
      {"5", nullptr},
      {R"("state")", nullptr},
      {"true", nullptr},
      {R"({"cmd":"state"} x)", nullptr},
      {R"({"cmd":"state"}{"cmd":"state"})", nullptr},
      {R"({"cmd":"state")", nullptr},
      {"{\"cmd\":\"st\xff\"}", nullptr},
      {"nul", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto cmd = decodeCommand(c.line);
    if (c.want == nullptr) {
      EXPECT_FALSE(cmd) << cmd->dump();
    } else {
      ASSERT_TRUE(cmd);
      EXPECT_EQ(*cmd, nlohmann::json::parse(c.want));
    }
  }
}

// A line near the size limit nested as deep as it can be must neither crash the parser nor
// the destruction of what it built.
TEST(DecodeCommand, DeepNestingIsHandled) {
  std::string deep(500'000, '[');
  deep += std::string(500'000, ']');
  EXPECT_FALSE(decodeCommand(deep));
  std::string obj = R"({"cmd":"state","x":)" + deep + "}";
  auto cmd = decodeCommand(obj);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(textArg(*cmd, "cmd"), "state");
}

TEST(CommandArguments, TextAndFlagRules) {
  auto cmd = nlohmann::json::parse(R"({"cmd":" state ","name":"\u00a0en0\t","num":5,"nul":null,
      "on":true,"off":"true","one":1,"arr":["x"]})");
  EXPECT_EQ(textArg(cmd, "cmd"), "state");
  EXPECT_EQ(textArg(cmd, "name"), "en0");
  EXPECT_EQ(textArg(cmd, "num"), "");
  EXPECT_EQ(textArg(cmd, "nul"), "");
  EXPECT_EQ(textArg(cmd, "arr"), "");
  EXPECT_EQ(textArg(cmd, "missing"), "");
  EXPECT_TRUE(flagArg(cmd, "on"));
  EXPECT_FALSE(flagArg(cmd, "off"));
  EXPECT_FALSE(flagArg(cmd, "one"));
  EXPECT_FALSE(flagArg(cmd, "missing"));
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085x\u3000", "x"},
      {"\u2000\u200ax\u2028\u2029\u202f\u205f\u1680", "x"},
      // Not white space: zero-width space, a lone byte of a space's encoding.
      {"\u200bx", "\u200bx"},
      {"\xa0x\xc2", "\xa0x\xc2"},
      {"Ä ", "Ä"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace lumacord::core
