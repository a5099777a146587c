// Rules per host with the real lumacord-core and relay, on the simulated Mac: the boost on,
// main-link mode, two test links that both lead to the relay (tunnels run on the one that is
// not the main line). Each link's own dials (main line, spread, "link:NAME") reach a server
// of that link (-test-direct) that answers with the link's name; origins on 127.0.0.2 and up
// answer with their own name and are reached directly or through the relay, whose -v log
// shows every stream's destination.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/proxy/proxy_fixture.h"
#include "e2e/core_process.h"
#include "e2e/curl.h"
#include "e2e/netns.h"
#include "e2e/relay_process.h"
#include "fakes/sim_mac.h"
#include "util/file.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tunnels on a loaded machine, a boost switched through the simulated Mac's tools.
constexpr std::chrono::milliseconds kSlowWait{30'000};

std::string answer(const std::string& text) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

class RulesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    if (!SimMac::available()) GTEST_SKIP() << "the simulated Mac needs mount namespaces (root)";
    relay_ = RelayProcess::start({.serveArgs = {"-allow-dest", "127.0.0.0/8", "-v"}});
    ASSERT_TRUE(relay_);
    {
      InNetnsOf in(relay_->pid());  // every server lives in the shared namespace
      ASSERT_TRUE(in.ok());
      for (const char* link : {"a", "b"}) {
        links_[link] =
            std::make_unique<core::Origin>(answer(std::string("link ") + link), "\r\n\r\n");
      }
      for (int host = 2; host <= 5; ++host) {
        std::string ip = "127.0.0." + std::to_string(host);
        origins_[ip] =
            std::make_unique<core::Origin>(answer("origin " + ip), "\r\n\r\n", ip + ":0");
      }
    }
    ASSERT_TRUE(writeFileAtomic(dir_ / "config.json", json({{"boost", true}}).dump(), 0600));
    CoreOptions opts;
    opts.dir = dir_.path();
    opts.testLinks = "a=" + relay_->address() + ",b=" + relay_->address();
    opts.args = {"-test-direct", "a=" + links_["a"]->address() + ",b=" + links_["b"]->address()};
    opts.wrap = [this](const std::vector<std::string>& argv) {
      return mac_.wrapJoining(relay_->pid(), argv);
    };
    core_ = CoreProcess::start(std::move(opts));
    ASSERT_TRUE(core_);
    auto state = core_->waitEvent("state");
    ASSERT_TRUE(state) << core_->errorOutput();
    proxy_ = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());
    ASSERT_TRUE(core_->send(json{{"cmd", "import"}, {"code", relay_->joinCodeText()}}.dump()));
    auto imported = core_->waitEvent("import");
    ASSERT_TRUE(imported);
    ASSERT_EQ((*imported)["ok"], true) << imported->dump();
    // Main-link mode: a is the main line, the tunnels run on b.
    ASSERT_TRUE(relay_->waitLog("/b#0 opened", kSlowWait));
  }

  // Sends the rules and returns the answer.
  json setRules(const json& rules) {
    EXPECT_TRUE(core_->send(json{{"cmd", "rules"}, {"rules", rules}}.dump()));
    auto ev = core_->waitEvent("rules");
    EXPECT_TRUE(ev);
    return ev ? *ev : json();
  }

  // What a request for http://HOST_ADDRESS/ through the proxy brings back; `client` picks
  // HTTP ("http"), CONNECT ("connect") or SOCKS5 ("socks").
  std::string fetch(const std::string& ip, const std::string& client = "http") {
    std::vector<std::string> args;
    if (client == "connect") args = {"-p", "-x", "http://" + proxy_};
    if (client == "http") args = {"-x", "http://" + proxy_};
    if (client == "socks") args = {"--socks5", proxy_};
    args.push_back("http://" + origins_.at(ip)->address() + "/");
    auto r = curl(core_->pid(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Whether the relay carried a stream to the origin at ip (its -v log names every one).
  bool relayCarried(const std::string& ip) {
    return relay_->errorOutput().find(" to " + origins_.at(ip)->address()) != std::string::npos;
  }

  TempDir dir_;
  SimMac mac_;
  std::unique_ptr<RelayProcess> relay_;
  std::map<std::string, std::unique_ptr<core::Origin>> links_;    // by link name
  std::map<std::string, std::unique_ptr<core::Origin>> origins_;  // by address
  std::unique_ptr<CoreProcess> core_;
  std::string proxy_;
};

// In main-link mode: a "direct" host is reached without the relay by every client kind; a
// "bond" host goes through the relay although the main line has room; a "link:b" host is
// dialled over b; a host without a rule goes over the main line a, as before.
TEST_F(RulesE2E, EachWayCarriesItsHosts) {
  json ok = setRules(json::array({{{"host", "127.0.0.2"}, {"way", "direct"}},
                                  {{"host", "127.0.0.3/32"}, {"way", "bond"}},
                                  {{"host", "127.0.0.4"}, {"way", "link:b"}}}));
  ASSERT_EQ(ok, json({{"ev", "rules"}, {"ok", true}}));
  auto state = core_->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["rules"].size(), 3u);

  for (const char* client : {"http", "connect", "socks"}) {
    SCOPED_TRACE(client);
    EXPECT_EQ(fetch("127.0.0.2", client), "origin 127.0.0.2");
    EXPECT_EQ(fetch("127.0.0.3", client), "origin 127.0.0.3");
    EXPECT_EQ(fetch("127.0.0.4", client), "link b");
    EXPECT_EQ(fetch("127.0.0.5", client), "link a");
  }
  EXPECT_EQ(origins_["127.0.0.2"]->connections(), 3u);
  EXPECT_TRUE(relay_->waitLog(" to " + origins_["127.0.0.3"]->address()));
  // Streams are logged as they open: by now the relay has logged every one it carried.
  EXPECT_FALSE(relayCarried("127.0.0.2")) << relay_->errorOutput();
  EXPECT_FALSE(relayCarried("127.0.0.4"));
  EXPECT_FALSE(relayCarried("127.0.0.5"));
}

// A rule change applies to the next connection, with nothing restarted; a list with a bad
// rule is refused with a German error naming it, and nothing of it is stored.
TEST_F(RulesE2E, ChangesApplyToTheNextConnectionAndBadListsChangeNothing) {
  EXPECT_EQ(fetch("127.0.0.2"), "link a");
  ASSERT_EQ(setRules(json::array({{{"host", "127.0.0.0/30"}, {"way", "bond"}}}))["ok"], true);
  EXPECT_EQ(fetch("127.0.0.2"), "origin 127.0.0.2");
  EXPECT_TRUE(relay_->waitLog(" to " + origins_["127.0.0.2"]->address()));

  json refused = setRules(json::array({{{"host", "127.0.0.2"}, {"way", "direct"}},
                                       {{"host", "https://example.com"}, {"way", "direct"}}}));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "Regel 2 („https://example.com“): Das Muster enthält ein Schema (wie https://): "
            "anzugeben ist nur der Host");
  json config = json::parse(readFile(dir_ / "config.json").value_or("{}"));
  EXPECT_EQ(config["rules"], json::parse(R"([{"host":"127.0.0.0/30","way":"bond"}])"));

  ASSERT_EQ(setRules(json::array({{{"host", "127.0.0.2"}, {"way", "link:b"}}}))["ok"], true);
  EXPECT_EQ(fetch("127.0.0.2"), "link b");
  ASSERT_EQ(setRules(json::array())["ok"], true);
  EXPECT_EQ(fetch("127.0.0.2"), "link a");
  EXPECT_FALSE(readFile(dir_ / "config.json").value_or("").contains("\"rules\""));
}

}  // namespace
}  // namespace lumacord::testing
