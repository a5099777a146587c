#include <gtest/gtest.h>

#include "control/command.h"

namespace lumacord::control {
namespace {

// The core reads a command only from exactly one JSON object naming a row of the table; for
// anything else it does nothing (no task, no event).
TEST(ReadCommandLine, OnlyOneJsonObjectNamingACommandIsACommand) {
  struct Case {
    std::string_view line;
    const char* want;  // the command's name, or null for "skipped"
  };
  const Case cases[] = {
      {R"({"cmd":"state"})", "state"},
      {" \t{\"cmd\" : \"state\"}  ", "state"},
      {R"({"cmd":" state\u00a0"})", "state"},  // the name is trimmed
      {R"({"cmd":"State"})", nullptr},         // and exact
      {R"({"cmd":"reboot"})", nullptr},
      {R"({"cmd":7})", nullptr},
      // An object without a name, as "null" was read before: a command that does nothing.
      {"null", nullptr},
      {" null ", nullptr},
      {"{}", nullptr},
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
    auto cmd = readCommandLine(c.line);
    if (c.want == nullptr) {
      EXPECT_FALSE(cmd) << cmd->name();
    } else {
      ASSERT_TRUE(cmd);
      EXPECT_EQ(cmd->name(), c.want);
    }
  }
}

// A line near the size limit nested as deep as it can be must neither crash the parser nor
// the destruction of what it built.
TEST(ReadCommandLine, DeepNestingIsHandled) {
  std::string deep(500'000, '[');
  deep += std::string(500'000, ']');
  EXPECT_FALSE(readCommandLine(deep));
  std::string obj = R"({"cmd":"state","x":)" + deep + "}";
  auto cmd = readCommandLine(obj);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->id(), CommandId::kState);
}

// Texts are read trimmed and only from JSON strings; flags only from JSON booleans.
TEST(ReadCommandLine, TextAndFlagRules) {
  struct Case {
    const char* line;
    const char* name;
    bool on;
  };
  const Case cases[] = {
      {R"({"cmd":" link ","name":"\u00a0en0\t","on":true})", "en0", true},
      {R"({"cmd":"link","name":5,"on":"true"})", "", false},
      {R"({"cmd":"link","name":null,"on":1})", "", false},
      {R"({"cmd":"link","name":["x"],"on":false})", "", false},
      {R"({"cmd":"link"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cmd = readCommandLine(c.line);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->text("name"), c.name);
    EXPECT_EQ(cmd->flag("on"), c.on);
    EXPECT_EQ(cmd->text("missing"), "");
    EXPECT_FALSE(cmd->flag("missing"));
  }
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

// A list member is read from a JSON array only; every entry keeps its place, with the fields
// that are strings (trimmed) and nothing for the others, so the handler can name the entry.
TEST(ReadCommandLine, ListRules) {
  using Item = Command::Item;
  struct Case {
    const char* line;
    std::optional<std::vector<Item>> want;
  };
  const Case cases[] = {
      {R"({"cmd":"rules","rules":[{"host":" example.com ","way":"direct"}]})",
       std::vector<Item>{{{"host", "example.com"}, {"way", "direct"}}}},
      {R"({"cmd":"rules","rules":[7,{"host":1,"way":"bond","x":2},{}]})",
       std::vector<Item>{{}, {{"way", "bond"}}, {}}},
      {R"({"cmd":"rules","rules":[]})", std::vector<Item>{}},
      {R"({"cmd":"rules","rules":{"host":"a","way":"bond"}})", std::nullopt},
      {R"({"cmd":"rules","rules":"a"})", std::nullopt},
      {R"({"cmd":"rules"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cmd = readCommandLine(c.line);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->list("rules"), c.want);
  }
}

}  // namespace
}  // namespace lumacord::control
