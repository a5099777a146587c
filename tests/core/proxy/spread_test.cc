#include "core/proxy/spread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/proxy/core_routes.h"
#include "core/proxy/proxy_fixture.h"
#include "e2e/temp_dir.h"
#include "net/mem_pipe.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::TempDir;

TEST(SpreadWeight, FromTheStoredMeasurement) {
  struct Case {
    std::optional<LinkResult> measured;
    double weight;
  };
  const Case cases[] = {
      {std::nullopt, 10},
      {LinkResult{"a", "a", 80, 40}, 100},
      {LinkResult{"a", "a", 8, 4}, 10},
      {LinkResult{"a", "a", 0, 10}, 5},
      {LinkResult{"a", "a", 0, 0}, 1},
      {LinkResult{"a", "a", 0.5, 0.4}, 1},  // raised to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    EXPECT_EQ(spreadWeight(c.measured), c.weight);
  }
}

// The indexes a run of rotateWeighted steps chooses, from zero credits.
std::vector<size_t> rotation(std::vector<double> weights, int steps) {
  std::vector<double> credits(weights.size(), 0);
  std::vector<size_t> out;
  for (int i = 0; i < steps; ++i) out.push_back(rotateWeighted(credits, weights));
  return out;
}

TEST(RotateWeighted, InterleavesInProportionToTheWeights) {
  using V = std::vector<size_t>;
  // 5, 1, 1: first, first, second, first, third, first, first, and again.
  EXPECT_EQ(rotation({5, 1, 1}, 14), (V{0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0, 2, 0, 0}));
  // Equal weights take turns.
  EXPECT_EQ(rotation({10, 10, 10}, 6), (V{0, 1, 2, 0, 1, 2}));
  // 100 and 10: of every eleven, ten to the first and one to the second.
  for (int round = 1; round <= 3; ++round) {
    auto seq = rotation({100, 10}, 11 * round);
    EXPECT_EQ(std::count(seq.begin(), seq.end(), 1u), round) << round;
  }
}

TEST(Heaviest, EarliestAmongEquals) {
  EXPECT_EQ(heaviest(std::vector<double>{1, 5, 5, 2}), 1u);
  EXPECT_EQ(heaviest(std::vector<double>{7}), 0u);
}

LinkInfo link(const std::string& name, std::string ip = "127.0.0.1", unsigned index = 1) {
  return {name, name, std::move(ip), index, false};
}

// A spread table over links, weights and dial outcomes set by the test; every dial is
// recorded. A successful dial connects to `origin`.
class SpreadTest : public ::testing::Test {
 protected:
  SpreadTest() : results_(dir_.path()), rates_(clock_, results_) {}

  void weights(std::vector<LinkResult> links) {
    TestResult r;
    r.at = 1;
    r.down = 1;
    r.links = std::move(links);
    ASSERT_TRUE(results_.saveLast(r));
  }

  std::vector<LinkInfo> active() {
    std::lock_guard lock(mu_);
    return active_;
  }
  void setActive(std::vector<LinkInfo> links) {
    std::lock_guard lock(mu_);
    active_ = std::move(links);
  }
  std::vector<std::string> dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

  Result<std::unique_ptr<net::Conn>> dial(const LinkInfo& l, std::string_view target) {
    {
      std::lock_guard lock(mu_);
      dials_.push_back(l.name + "@" + l.ip + " " + std::string(target));
      if (dead_.count(l.name)) return fail("dial " + l.name + ": refused");
    }
    auto c = net::dialTcp(origin_.address());
    if (!c) return fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  }

  // The first name of each of n choices for host.
  std::vector<std::string> firsts(int n, std::string_view host = "example.com") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto picks = spread_.pickLinks(host, "");
      out.push_back(picks.empty() ? "(none)" : picks.front().link.name);
    }
    return out;
  }
  std::vector<std::string> order(std::string_view excluded = "") {
    std::vector<std::string> out;
    for (const auto& p : spread_.pickLinks("example.com", excluded)) out.push_back(p.link.name);
    return out;
  }

  TempDir dir_;
  ManualClock clock_;
  ResultStore results_;
  Rates rates_;
  Origin origin_{"reply"};
  std::mutex mu_;
  std::vector<LinkInfo> active_;    // guarded by mu_
  std::set<std::string> dead_;      // guarded by mu_: dials over these fail
  std::vector<std::string> dials_;  // guarded by mu_
  Spread spread_{{[this] { return active(); }, &results_, &rates_,
                  [this](const LinkInfo& l, std::string_view t) { return dial(l, t); }, &clock_}};
};

using Names = std::vector<std::string>;

TEST_F(SpreadTest, WithoutAStoredResultLinksTakeTurns) {
  setActive({link("a"), link("b"), link("c")});
  EXPECT_EQ(firsts(5), (Names{"a", "b", "c", "a", "b"}));
}

TEST_F(SpreadTest, StoredSpeedsGiveTheWeightedSequence) {
  weights({{"a", "a", 4, 2}, {"b", "b", 1, 0}, {"c", "c", 0.5, 1}});  // 5, 1, 1
  setActive({link("a"), link("b"), link("c")});
  EXPECT_EQ(firsts(7), (Names{"a", "a", "b", "a", "c", "a", "a"}));
  // The sequence starts again; the fall-backs follow the chosen link in list order.
  EXPECT_EQ(order(), (Names{"a", "b", "c"}));
  EXPECT_EQ(order(), (Names{"a", "b", "c"}));
  EXPECT_EQ(order(), (Names{"b", "a", "c"}));

  weights({{"a", "a", 80, 40}, {"b", "b", 8, 4}});  // 100 and 10
  setActive({link("a"), link("b")});
  Names eleven = firsts(11);
  EXPECT_EQ(std::count(eleven.begin(), eleven.end(), "b"), 1) << ::testing::PrintToString(eleven);
}

TEST_F(SpreadTest, StickyHostsTakeTheHeaviestLinkAndLeaveTheCredits) {
  weights({{"a", "a", 0.5, 1}, {"b", "b", 4, 2}, {"c", "c", 1, 0}});  // 1, 5, 1
  setActive({link("a"), link("b"), link("c")});
  Names seq = firsts(2);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> sticky;
    for (const auto& p : spread_.pickLinks("www.MyBank.de", "")) sticky.push_back(p.link.name);
    EXPECT_EQ(sticky, (Names{"b", "a", "c"}));
  }
  Names rest = firsts(5);
  seq.insert(seq.end(), rest.begin(), rest.end());
  // The rotation goes on as if the sticky choices had not happened.
  EXPECT_EQ(seq, (Names{"b", "b", "a", "b", "c", "b", "b"}));
}

TEST_F(SpreadTest, TwoFailuresInARowHoldALinkOutForTwentySeconds) {
  setActive({link("a"), link("b")});
  dead_ = {"a"};
  const std::string t = "example.com:443";
  // a chosen and failed (b carries), b chosen, a chosen and failed again (b carries).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spread_.spreadDial(t, ""));
  EXPECT_EQ(dials(), (Names{"a@127.0.0.1 " + t, "b@127.0.0.1 " + t, "b@127.0.0.1 " + t,
                            "a@127.0.0.1 " + t, "b@127.0.0.1 " + t}));
  EXPECT_EQ(order(), (Names{"b"}));
  clock_.advance(20s);
  EXPECT_EQ(order(), (Names{"b"}));  // not more than 20 s yet
  clock_.advance(1ns);
  EXPECT_EQ(order().size(), 2u);

  // One success ends the streak: a single failure after it keeps the link in the choice.
  dead_.clear();
  ASSERT_TRUE(spread_.spreadDial(t, "b"));
  dead_ = {"a"};
  EXPECT_FALSE(spread_.spreadDial(t, "b"));
  EXPECT_EQ(order().size(), 2u);
}

TEST_F(SpreadTest, WhenEveryLinkIsHeldOutAllAreTried) {
  setActive({link("a"), link("b")});
  dead_ = {"a", "b"};
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(spread_.spreadDial("example.com:443", ""));
  EXPECT_EQ(order().size(), 2u);
}

TEST_F(SpreadTest, AtMostThreeDialsPerConnection) {
  setActive({link("a"), link("b"), link("c"), link("d")});
  dead_ = {"a", "b", "c", "d"};
  auto r = spread_.spreadDial("example.com:443", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(dials().size(), 3u);
  EXPECT_EQ(r.error().text, "dial c: refused");  // the last attempt's error
}

TEST_F(SpreadTest, NoLinkBesidesTheExcludedOne) {
  setActive({link("a")});
  auto r = spread_.spreadDial("example.com:443", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "keine Leitung");
  setActive({});
  EXPECT_EQ(spread_.spreadDial("example.com:443", "").error().text, "keine Leitung");
  EXPECT_TRUE(dials().empty());
}

TEST_F(SpreadTest, ANewAddressIsDialledAndTheCreditKept) {
  weights({{"a", "a", 1, 0}, {"b", "b", 10, 0}});
  setActive({link("a"), link("b")});
  EXPECT_EQ(firsts(5), (Names{"b", "b", "b", "b", "b"}));
  setActive({link("a", "10.0.0.2", 7), link("b")});
  // a's credit of five steps stayed with its refreshed record: it is a's turn now.
  auto r = spread_.spreadDial("example.com:443", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->link, link("a", "10.0.0.2", 7));
  EXPECT_EQ(dials(), (Names{"a@10.0.0.2 example.com:443"}));
}

// A carried connection counts as active until it ends; a link unplugged meanwhile stays in
// the table until then and goes at the next choice after.
TEST_F(SpreadTest, CarriedConnectionsAreCountedAndOutliveTheirLink) {
  setActive({link("a")});
  auto [client, proxied] = net::memPipe();
  std::unique_ptr<net::Conn> conn = std::move(proxied);
  bool carried = false;
  std::thread task([&] { carried = spread_.spreadRouteExcept("example.com:443", conn, ""); });
  ASSERT_TRUE(net::writeString(*client, "hello"));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (spread_.spreadActive()["a"] != 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(spread_.spreadActive(), (std::map<std::string, std::int64_t>{{"a", 1}}));
  setActive({link("b")});
  EXPECT_EQ(order(), (Names{"b"}));
  EXPECT_EQ(spread_.spreadActive(), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 0}}));

  ASSERT_TRUE(client->closeWrite());
  EXPECT_EQ(readAll(*client), "reply");
  task.join();
  EXPECT_TRUE(carried);
  EXPECT_EQ(origin_.received(), "hello");
  EXPECT_EQ(spread_.spreadActive()["a"], 0);
  order();
  EXPECT_EQ(spread_.spreadActive(), (std::map<std::string, std::int64_t>{{"b", 0}}));
  auto ctr = rates_.ctrFor("a");
  EXPECT_EQ(ctr->tx.load(), 5);  // "hello" went up the link
  EXPECT_EQ(ctr->rx.load(), 5);  // "reply" came down
}

TEST_F(SpreadTest, NothingDialledLeavesTheConnectionAlone) {
  setActive({link("a")});
  dead_ = {"a"};
  auto script = std::make_unique<ScriptConn>(std::vector<std::string>{"x"});
  ScriptConn* raw = script.get();
  std::unique_ptr<net::Conn> conn = std::move(script);
  EXPECT_FALSE(spread_.spreadRouteExcept("example.com:443", conn, ""));
  ASSERT_EQ(conn.get(), raw);
  EXPECT_FALSE(raw->closed);
  EXPECT_TRUE(raw->written.empty());
}

// In test mode the link's test address is dialled, whatever the target.
TEST(SpreadTestMode, DialsTheTestAddressOfTheChosenLink) {
  TempDir dir;
  ManualClock clock;
  ResultStore results(dir.path());
  Rates rates(clock, results);
  Origin a("from a"), b("from b");
  StartValues start;
  start.testLinks = NameMap{{"a", "127.0.0.1:1"}, {"b", b.address()}};
  start.testDirect = NameMap{{"a", a.address()}, {"b", ""}};
  Spread spread({[] {
                   return std::vector<LinkInfo>{link("a"), link("b")};
                 },
                 &results, &rates,
                 [&](const LinkInfo& l, std::string_view t) { return dialLinkTarget(l, t, start); },
                 &clock});
  for (const char* want : {"from a", "from b"}) {
    auto [client, proxied] = net::memPipe();
    std::unique_ptr<net::Conn> conn = std::move(proxied);
    ASSERT_TRUE(client->closeWrite());
    EXPECT_TRUE(spread.spreadRouteExcept("192.0.2.1:443", conn, ""));
    EXPECT_EQ(readAll(*client), want);
  }
}

}  // namespace
}  // namespace lumacord::core
