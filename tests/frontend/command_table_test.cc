/*
 * Checks that checkCommand turns a JSON body into one normalized command line or refuses it with
 * an error text. Accepted bodies are compared with the exact line expected, and commandName reads
 * the name back from that line. The names gathered this way are held against commandTable, so the
 * table and the accepted cases have to grow together. The refused bodies cover broken JSON,
 * unknown names and members that are missing, surplus or of the wrong type.
 */
#include "frontend/command_table.h"

#include <gtest/gtest.h>

#include <set>

namespace lumacord::frontend {
namespace {

TEST(CommandTable, AcceptsEveryCommandWithItsMembersAndReencodesIt) {
  struct Case {
    const char* body;
    const char* line;
  };
  // The line is built anew, not copied: cmd comes first, the members follow in an order that does
  // not depend on the body, and spaces between them vanish. The link row sends on, name, cmd and
  // gets back cmd, name, on.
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
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::string> line = checkCommand(c.body);
    ASSERT_TRUE(line) << line.error().text;
    EXPECT_EQ(*line, c.line);
    // The name is taken from the returned line, so commandName is tested on the form that
    // checkCommand produces.
    seen.insert(commandName(*line));
  }
  // Every command of the table is covered above.
  for (const CommandSpec& command : commandTable()) {
    // A command added to the table without a row in cases fails here.
    EXPECT_TRUE(seen.contains(std::string(command.name)));
  }
}

TEST(CommandTable, RefusesWhatTheTableDoesNotAllow) {
  // Values are not converted: the string "false" and the number 1 are both refused for on, and
  // null does not count as a string. One surplus member is enough to refuse a command that is
  // otherwise complete.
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
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Result<std::string> line = checkCommand(body);
    // The message after << is evaluated only when the expectation fails, which is when line holds
    // a value, so *line is not read from an error.
    EXPECT_FALSE(line) << *line;
    if (!line) {
      EXPECT_FALSE(line.error().text.empty());
    }
  }
}

}  // namespace
}  // namespace lumacord::frontend
