// Both systems' token stores against a recording tool runner, the factory's choice between
// them, and the macOS store on the simulated Mac.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "fakes/sim_mac.h"
#include "platform/factory.h"
#include "platform/linux/linux_token_store.h"
#include "platform/macos/mac_token_store.h"
#include "platform/unavailable.h"
#include "util/strings.h"

namespace lumacord::platform {
namespace {

const std::string kService = "Lumacord \u00b7 Hetzner";

// Records every request and answers each with the next scripted result (exit 0, no output
// when the script has run out).
class RecordingRunner final : public platform::ToolRunner {
 public:
  std::vector<platform::ToolRequest> requests;
  std::vector<Result<platform::ToolResult>> answers;

  Result<platform::ToolResult> run(const platform::ToolRequest& req) override {
    requests.push_back(req);
    if (answers.empty()) return platform::ToolResult{0, "", ""};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

platform::ToolResult exited(int status, std::string out) { return {status, out, out}; }

// The host decides the store; on Linux a missing secret-tool means no store at all.
TEST(TokenStore, FactoryChoosesTheHostsStore) {
  struct Case {
    HostOs host;
    bool secretTool;  // whether /usr/bin/secret-tool is executable
    const char* want;
  };
  for (auto c : {Case{HostOs::kMacos, true, "mac"}, Case{HostOs::kMacos, false, "mac"},
                 Case{HostOs::kLinux, true, "linux"}, Case{HostOs::kLinux, false, "none"}}) {
    SCOPED_TRACE(std::string(hostName(c.host)) + (c.secretTool ? " with" : " without"));
    RecordingRunner runner;
    auto store = makeTokenStore(c.host, runner, [&](const char* path) {
      EXPECT_EQ(std::string(path), kSecretToolPath);
      return c.secretTool;
    });
    std::string got = dynamic_cast<MacTokenStore*>(store.get())     ? "mac"
                      : dynamic_cast<LinuxTokenStore*>(store.get()) ? "linux"
                      : dynamic_cast<NoTokenStore*>(store.get())    ? "none"
                                                                    : "other";
    EXPECT_EQ(got, c.want);
  }
}

// The exact tool calls of both stores; the token only ever travels on standard input.
TEST(TokenStore, CallsForEachTool) {
  struct Case {
    std::function<std::unique_ptr<TokenStore>(ToolRunner&)> make;
    std::string path;
    std::vector<std::string> setArgs, getArgs, delArgs;
    std::string setInput;
  };
  const std::string token = "hz-Token-123";
  const Case cases[] = {
      {[](ToolRunner& r) { return std::make_unique<MacTokenStore>(r); },
       "/usr/bin/security",
       {"add-generic-password", "-U", "-a", "lumacord", "-s", kService, "-w"},
       {"find-generic-password", "-a", "lumacord", "-s", kService, "-w"},
       {"delete-generic-password", "-a", "lumacord", "-s", kService},
       token + "\n" + token + "\n"},
      {[](ToolRunner& r) { return std::make_unique<LinuxTokenStore>(r); },
       "/usr/bin/secret-tool",
       {"store", "--label=" + kService, "account", "lumacord", "service", kService},
       {"lookup", "account", "lumacord", "service", kService},
       {"clear", "account", "lumacord", "service", kService},
       token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingRunner runner;
    runner.answers = {exited(0, ""), exited(0, token + "\n"), exited(0, "")};
    auto store = c.make(runner);
    EXPECT_TRUE(store->secretSet(token));
    EXPECT_EQ(store->secretGet(), token);
    EXPECT_TRUE(store->secretDel());
    ASSERT_EQ(runner.requests.size(), 3u);
    const std::vector<std::string>* want[] = {&c.setArgs, &c.getArgs, &c.delArgs};
    for (size_t i = 0; i < 3; ++i) {
      const auto& req = runner.requests[i];
      EXPECT_EQ(req.path, c.path);
      EXPECT_EQ(req.args, *want[i]);
      for (const auto& a : req.args) EXPECT_EQ(a.find(token), std::string::npos) << a;
    }
    EXPECT_EQ(runner.requests[0].stdinData.value_or(""), c.setInput);
    EXPECT_EQ(runner.requests[1].stdinData.value_or(""), "");
  }
}

TEST(MacTokenStore, ReadFailuresGiveAnEmptyToken) {
  struct Case {
    const char* name;
    Result<platform::ToolResult> answer;
    std::string want;
  };
  const Case cases[] = {
      {"item missing", exited(44, "security: The specified item could not be found.\n"), ""},
      {"killed by a signal", exited(-1, "partial"), ""},
      {"tool not startable", fail("start /usr/bin/security: No such file or directory"), ""},
      {"surrounding white space", exited(0, "  abc \r\n"), "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    runner.answers = {c.answer};
    EXPECT_EQ(MacTokenStore(runner).secretGet(), c.want);
  }
}

// The Secret Service's answers: a locked or missing keyring fails the store with a clear
// text; an item that is not there is no failure to delete.
TEST(LinuxTokenStore, SecretServiceAnswers) {
  struct Case {
    const char* name;
    platform::ToolResult answer;
    bool setOk, delOk;
  };
  const Case cases[] = {
      {"stored", exited(0, ""), true, true},
      {"locked", exited(1, "secret-tool: Cannot create an item in a locked collection\n"), false,
       false},
      {"no item to delete", exited(1, ""), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    runner.answers = {c.answer, c.answer};
    LinuxTokenStore kc(runner);
    auto set = kc.secretSet("t");
    EXPECT_EQ(set.has_value(), c.setOk);
    if (!set) {
      EXPECT_TRUE(
          set.error().text.starts_with("Das Token wurde nicht gespeichert: Der "
                                       "Schlüsselbund (Secret Service) ist gesperrt oder "
                                       "fehlt."))
          << set.error().text;
      EXPECT_NE(set.error().text.find(trimAsciiSpace(c.answer.combined)), std::string::npos);
    }
    EXPECT_EQ(kc.secretDel().has_value(), c.delOk);
  }
}

TEST(TokenStore, WithoutAStoreEveryCallFailsClearly) {
  RecordingRunner runner;
  auto kc = makeTokenStore(HostOs::kLinux, runner, [](const char*) { return false; });
  auto set = kc->secretSet("t");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text.find("Kein Schlüsselbund"), std::string::npos);
  EXPECT_FALSE(kc->secretDel());
  EXPECT_EQ(kc->secretGet(), "");
  EXPECT_TRUE(runner.requests.empty());  // never a plain file or any other fallback
}

// ---- On the simulated Mac, through the real tool runner and the fake /usr/bin/security.

class MacTokenStoreOnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SimMac::available()) GTEST_SKIP() << "namespaces cannot be made here";
  }

  // Runs the helper with op on the simulated Mac; returns its standard output.
  std::string helper(const std::string& op, std::optional<std::string> input = std::nullopt) {
    auto argv =
        mac_.wrap({std::string(LUMACORD_BUILD_DIR) + "/tests/platform/token_store_helper", op});
    auto r = runner_->run({argv[0], {argv.begin() + 1, argv.end()}, input});
    EXPECT_TRUE(r) << r.error().text;
    if (!r) return "";
    EXPECT_EQ(r->exitStatus, 0) << r->combined;
    return r->out;
  }

  nlohmann::json keychainState() { return mac_.state().value("keychain", nlohmann::json()); }

  testing::SimMac mac_;
  std::unique_ptr<platform::ToolRunner> runner_ = platform::systemToolRunner();
};

TEST_F(MacTokenStoreOnMac, StoreReplaceReadDelete) {
  const std::string key = "lumacord|" + kService;
  EXPECT_EQ(helper("get"), "[]");  // nothing stored yet, and nothing reported

  helper("set", "first-Token");
  helper("set", "second-Token");
  EXPECT_EQ(helper("get"), "[second-Token]");
  EXPECT_EQ(keychainState(), nlohmann::json({{key, "second-Token"}}));

  helper("del");
  helper("del");  // nothing left to delete: still quiet
  EXPECT_EQ(helper("get"), "[]");
  EXPECT_EQ(keychainState(), nlohmann::json::object());

  // The token reached the tool on standard input only.
  auto calls = mac_.calls();
  ASSERT_EQ(calls.size(), 7u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["tool"], "security");
    for (const auto& a : call["args"]) {
      EXPECT_EQ(a.get<std::string>().find("Token"), std::string::npos) << call.dump();
    }
  }
  EXPECT_NE(calls[1]["stdin"].get<std::string>().find("first-Token"), std::string::npos);
}

}  // namespace
}  // namespace lumacord::platform
