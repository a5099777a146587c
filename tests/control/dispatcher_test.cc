/*
 * Registers handlers that append to a list, parses JSON lines into commands, dispatches them and
 * reads from the list what ran and in which order.
 */
#include "control/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumacord::control {
namespace {

// Each command reaches its own handler with its values; one without handler does nothing.
TEST(Dispatcher, RunsTheHandlerOfTheCommandsRow) {
  Dispatcher d;
  std::vector<std::string> ran;
  d.on(CommandId::kLink, [&](const Command& c) {
    ran.push_back("link " + c.text("name") + (c.flag("on") ? " on" : " off"));
  });
  d.on(CommandId::kState, [&](const Command&) { ran.push_back("state"); });
  EXPECT_TRUE(d.handles(CommandId::kLink));
  EXPECT_FALSE(d.handles(CommandId::kQuit));

  // The unhandled quit sits between two handled commands, so a dispatch that stopped there would
  // lose the "state" entry.
  for (const char* line :
       {R"({"cmd":"link","name":"en0","on":true})", R"({"cmd":"quit"})", R"({"cmd":"state"})"}) {
    auto cmd = readCommandLine(line);
    ASSERT_TRUE(cmd) << line;
    d.dispatch(*cmd);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"link en0 on", "state"}));

  // Registers kState a second time: the newer handler's text must now come last.
  d.on(CommandId::kState, [&](const Command&) { ran.push_back("state again"); });
  d.dispatch(*readCommandLine(R"({"cmd":"state"})"));
  EXPECT_EQ(ran.back(), "state again");
}

}  // namespace
}  // namespace lumacord::control
