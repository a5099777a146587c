#include "control/command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace lumacord::control {
namespace {

TEST(CommandTable, AcceptsEveryCommandWithItsMembersAndReencodesIt) {
  struct Case {
    const char* body;
    const char* line;
  };
  const Case cases[] = {
      {R"({"cmd":"state"})", R"({"cmd":"state"})"},
      {R"({"cmd":"quit"})", R"({"cmd":"quit"})"},
      {R"({"cmd":"mode","mode":"bond"})", R"({"cmd":"mode","mode":"bond"})"},
      {R"({"on":false, "name":"en0", "cmd":"link"})", R"({"cmd":"link","name":"en0","on":false})"},
      {R"({"cmd":"diag"})", R"({"cmd":"diag"})"},
      {R"({"cmd":"boost","on":true})", R"({"cmd":"boost","on":true})"},
      {R"({"cmd":"export"})", R"({"cmd":"export"})"},
      // Text is passed through the event writer's escaping, never as the page wrote it.
      {R"({"cmd":"import","code":"a<b>&c\u2028"})",
       R"({"cmd":"import","code":"a\u003cb\u003e\u0026c\u2028"})"},
      {R"({"cmd":"forget-server"})", R"({"cmd":"forget-server"})"},
      {R"({"cmd":"quote","token":"t"})", R"({"cmd":"quote","token":"t"})"},
      {R"({"cmd":"create","token":"t","pick":"cx22@nbg1"})",
       R"({"cmd":"create","pick":"cx22@nbg1","token":"t"})"},
      {R"({"cmd":"update-server"})", R"({"cmd":"update-server"})"},
      {R"({"cmd":"delete-server"})", R"({"cmd":"delete-server"})"},
      {R"({"cmd":"speedtest"})", R"({"cmd":"speedtest"})"},
      {R"({"cmd":"fixphone"})", R"({"cmd":"fixphone"})"},
      {R"({"cmd":"fixorder"})", R"({"cmd":"fixorder"})"},
      {R"({"name":"Anna","cmd":"invite"})", R"({"cmd":"invite","name":"Anna"})"},
      {R"({"cmd":"clients"})", R"({"cmd":"clients"})"},
      {R"({"cmd":"revoke","name":"Anna <1>"})", R"({"cmd":"revoke","name":"Anna \u003c1\u003e"})"},
      {R"({"cmd":"primary","name":"en0"})", R"({"cmd":"primary","name":"en0"})"},
      // cap_mb may be left out; whether the role allows it is the handler's to say.
      {R"({"cmd":"role","link":"wwan0","role":"backup"})",
       R"({"cmd":"role","link":"wwan0","role":"backup"})"},
      {R"({"role":"metered","cap_mb":5000,"link":"usb0","cmd":"role"})",
       R"({"cap_mb":5000,"cmd":"role","link":"usb0","role":"metered"})"},
      {R"({"cmd":"role","link":"usb0","role":"metered","cap_mb":-1})",
       R"({"cap_mb":-1,"cmd":"role","link":"usb0","role":"metered"})"},
      {R"({"cmd":"role","link":"a","role":"metered","cap_mb":9223372036854775807})",
       R"({"cap_mb":9223372036854775807,"cmd":"role","link":"a","role":"metered"})"},
      // Rules keep their order; each one's check is the handler's.
      {R"({"cmd":"rules","rules":[{"way":"direct","host":"example.com"},{"host":" a b<","way":"x"}]})",
       R"({"cmd":"rules","rules":[{"host":"example.com","way":"direct"},{"host":" a b\u003c","way":"x"}]})"},
      {R"({"cmd":"rules","rules":[]})", R"({"cmd":"rules","rules":[]})"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Command> cmd = checkCommand(c.body);
    ASSERT_TRUE(cmd) << cmd.error().text;
    EXPECT_EQ(encodeCommand(*cmd), c.line);
    seen.insert(std::string(cmd->name()));
  }
  // Every command of the table is covered above.
  for (const CommandSpec& command : commandTable()) {
    EXPECT_TRUE(seen.contains(std::string(command.name)));
  }
}

TEST(CommandTable, RefusesWhatTheTableDoesNotAllow) {
  const char* bodies[] = {
      "",
      "[]",
      "null",
      R"("state")",
      R"({"cmd":"state"} trailing)",
      R"({})",
      R"({"cmd":7})",
      R"({"cmd":"State"})",        // names are exact
      R"({"cmd":" state "})",      // no trimming either
      R"({"cmd":"reboot"})",       // not a command
      R"({"cmd":"state","x":1})",  // a member the command does not have
      R"({"cmd":"mode"})",         // a member missing
      R"({"cmd":"mode","mode":1})",
      R"({"cmd":"mode","mode":null})",
      R"({"cmd":"link","name":"en0","on":"false"})",
      R"({"cmd":"link","name":["en0"],"on":true})",
      R"({"cmd":"boost","on":1})",
      R"({"cmd":"import","code":{"x":1}})",
      R"({"cmd":"create","token":"t","pick":false})",
      R"({"cmd":"quote","token":"t","token2":"u"})",
      R"({"cmd":"invite"})",
      R"({"cmd":"invite","name":7})",
      R"({"cmd":"clients","name":"Anna"})",
      R"({"cmd":"revoke","name":null})",
      R"({"cmd":"role","link":"a"})",
      R"({"cmd":"role","link":"a","role":"metered","cap_mb":2.5})",
      R"({"cmd":"role","link":"a","role":"metered","cap_mb":1e3})",
      R"({"cmd":"role","link":"a","role":"metered","cap_mb":"100"})",
      R"({"cmd":"role","link":"a","role":"metered","cap_mb":null})",
      R"({"cmd":"role","link":"a","role":"metered","cap_mb":9223372036854775808})",
      R"({"cmd":"role","link":"a","role":"metered","cap":100})",
      R"({"cmd":"rules"})",
      R"({"cmd":"rules","rules":null})",
      R"({"cmd":"rules","rules":{"host":"a","way":"bond"}})",
      R"({"cmd":"rules","rules":["a"]})",
      R"({"cmd":"rules","rules":[{"host":"a"}]})",
      R"({"cmd":"rules","rules":[{"host":"a","way":1}]})",
      R"({"cmd":"rules","rules":[{"host":"a","way":"bond","x":""}]})",
      R"({"cmd":"rules","rules":[{"host":"a","way":"bond"},null]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Result<Command> cmd = checkCommand(body);
    EXPECT_FALSE(cmd) << cmd->name();
    if (!cmd) {
      EXPECT_FALSE(cmd.error().text.empty());
    }
  }
}

// A body of the command with every member of its type: texts "x", flags true, numbers 7.
nlohmann::json validBody(const CommandSpec& def) {
  nlohmann::json j = {{"cmd", def.name}};
  for (const MemberSpec& m : def.members) {
    switch (m.type) {
      case MemberType::kText:
        j[std::string(m.name)] = "x";
        break;
      case MemberType::kFlag:
        j[std::string(m.name)] = true;
        break;
      case MemberType::kNumber:
        j[std::string(m.name)] = 7;
        break;
      case MemberType::kList: {
        nlohmann::json item = nlohmann::json::object();
        for (std::string_view f : m.fields) item[std::string(f)] = "x";
        j[std::string(m.name)] = nlohmann::json::array({item});
        break;
      }
    }
  }
  return j;
}

// A value of another type than the member's.
nlohmann::json wrongValue(const MemberSpec& m) {
  return m.type == MemberType::kText ? nlohmann::json(7) : nlohmann::json("true");
}

// Whether a command read from `body` holds no value for m: empty, false or absent.
void expectNoValue(const Command& cmd, const MemberSpec& m) {
  EXPECT_EQ(cmd.text(m.name), "");
  EXPECT_FALSE(cmd.flag(m.name));
  EXPECT_EQ(cmd.number(m.name), std::nullopt);
  EXPECT_EQ(cmd.list(m.name), std::nullopt);
}

// Every row of the table, from the table itself: all members accepted with their values; a
// wrong type, an unknown member or a missing member refused by the front end's check, and read
// as empty or false (unknown ones ignored) by the core.
TEST(CommandTable, EveryRowChecksItsMembers) {
  for (const CommandSpec& def : commandTable()) {
    SCOPED_TRACE(std::string(def.name));
    EXPECT_EQ(findCommand(def.name), &def);
    EXPECT_EQ(&commandSpec(def.id), &def);
    nlohmann::json body = validBody(def);

    Result<Command> ok = checkCommand(body.dump());
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->id(), def.id);
    std::optional<Command> read = readCommandLine(body.dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id(), def.id);
    for (const MemberSpec& m : def.members) {
      SCOPED_TRACE(std::string(m.name));
      switch (m.type) {
        case MemberType::kText:
          EXPECT_EQ(ok->text(m.name), "x");
          EXPECT_EQ(read->text(m.name), "x");
          EXPECT_FALSE(ok->flag(m.name));  // a text member is no flag
          break;
        case MemberType::kFlag:
          EXPECT_TRUE(ok->flag(m.name));
          EXPECT_TRUE(read->flag(m.name));
          EXPECT_EQ(ok->text(m.name), "");  // a flag member is no text
          break;
        case MemberType::kNumber:
          EXPECT_EQ(ok->number(m.name), 7);
          EXPECT_EQ(read->number(m.name), 7);
          EXPECT_EQ(ok->text(m.name), "");  // a number member is no text
          break;
        case MemberType::kList:
          ASSERT_TRUE(ok->list(m.name));
          ASSERT_EQ(ok->list(m.name)->size(), 1u);
          EXPECT_EQ(ok->list(m.name)->front().size(), m.fields.size());
          EXPECT_EQ(read->list(m.name), ok->list(m.name));
          EXPECT_EQ(ok->text(m.name), "");  // a list member is no text
          break;
      }
      // The encoded line reads back as the same command.
      std::optional<std::string> line = encodeCommand(*ok);
      ASSERT_TRUE(line);
      std::optional<Command> again = readCommandLine(*line);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->text(m.name), ok->text(m.name));
      EXPECT_EQ(again->flag(m.name), ok->flag(m.name));
      EXPECT_EQ(again->number(m.name), ok->number(m.name));
      EXPECT_EQ(again->list(m.name), ok->list(m.name));

      nlohmann::json wrong = body;
      wrong[std::string(m.name)] = wrongValue(m);
      EXPECT_FALSE(checkCommand(wrong.dump()));
      std::optional<Command> readWrong = readCommandLine(wrong.dump());
      ASSERT_TRUE(readWrong);
      expectNoValue(*readWrong, m);

      // A missing member is refused unless it is optional; either way it reads as absent,
      // and the command without it encodes without it.
      nlohmann::json missing = body;
      missing.erase(std::string(m.name));
      Result<Command> checkedMissing = checkCommand(missing.dump());
      EXPECT_EQ(checkedMissing.has_value(), m.optional);
      if (checkedMissing) {
        expectNoValue(*checkedMissing, m);
        std::optional<std::string> shorter = encodeCommand(*checkedMissing);
        ASSERT_TRUE(shorter);
        EXPECT_EQ(nlohmann::json::parse(*shorter), missing);
      }
      std::optional<Command> readMissing = readCommandLine(missing.dump());
      ASSERT_TRUE(readMissing);
      expectNoValue(*readMissing, m);
    }

    nlohmann::json unknown = body;
    unknown["extra"] = "x";
    EXPECT_FALSE(checkCommand(unknown.dump()));
    std::optional<Command> readUnknown = readCommandLine(unknown.dump());
    ASSERT_TRUE(readUnknown);
    EXPECT_EQ(readUnknown->id(), def.id);
    EXPECT_EQ(readUnknown->text("extra"), "");
  }
}

// Row i has id CommandId(i), and no two rows share a name.
TEST(CommandTable, IdsAndNamesAreUnique) {
  std::set<std::string_view> names;
  size_t i = 0;
  for (const CommandSpec& def : commandTable()) {
    EXPECT_EQ(static_cast<size_t>(def.id), i++);
    EXPECT_TRUE(names.insert(def.name).second) << def.name;
  }
  EXPECT_EQ(i, kCommandCount);
}

}  // namespace
}  // namespace lumacord::control
