/*
 * Checks how a connection gets its path: direct, over a single link, bonded through tunnels, or
 * spread. The two predicates for sticky hosts and private targets are tested on their own first.
 * The table tests then configure a FakeEnv, hand one end of an in-memory pipe to Router::route,
 * and compare both the ordered list of calls the router made and the place the bytes ended up.
 * Real TCP origins with different answers show which path carried the connection. The last test
 * swaps the fake stream for a real pair of sessions.
 */
#include "core/proxy/route.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/proxy/proxy_fixture.h"
#include "mux/session.h"
#include "net/mem_pipe.h"
#include "util/random.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

TEST(IsSticky, MatchesTheWordsAnywhereInAnyCase) {
  for (const char* host : {"www.MyBank.de", "paypal.com", "oauth2.googleapis.com", "login.live.com",
                           "www.sparkasse-x.de", "SECURE.example", "elster.de", "app.revolut.com",
                           "my.steuerberater.de", "accounts.google.com"}) {
    EXPECT_TRUE(isSticky(host)) << host;
  }
  // Near misses: punctuation inside a word breaks the match, so "ban.k" and "pay-pal.com" are not
  // sticky. An empty host is accepted as input and is not sticky either.
  for (const char* host : {"example.com", "ban.k", "", "sign-in.example", "pay-pal.com"}) {
    EXPECT_FALSE(isSticky(host)) << host;
  }
}

TEST(PrivateTarget, LocalNamesAndPrivateAddressesOutsideTestMode) {
  for (const char* t : {"localhost:80", "printer.local:631", "192.168.1.10:80", "10.1.2.3:443",
                        "172.16.0.1:1", "172.31.255.255:1", "169.254.1.1:80", "127.0.0.1:8080",
                        "127.9.9.9:1", "[::1]:80", "[fe80::1]:443", "[fd00::5]:22", "[fc00::1]:1",
                        "[::ffff:192.168.0.1]:80", "[::ffff:127.0.0.1]:80"}) {
    EXPECT_TRUE(privateTarget(t, false)) << t;
    EXPECT_FALSE(privateTarget(t, true)) << t << " in test mode";
  }
  for (const char* t : {"100.64.0.1:443", "example.com:443", "8.8.8.8:53", "172.32.0.1:1",
                        "172.15.255.255:1", "192.169.0.1:1", "[2001:db8::1]:443", "LOCALHOST:80",
                        "x.LOCAL:80", "localhost", "local:80", "[::ffff:8.8.8.8]:53"}) {
    EXPECT_FALSE(privateTarget(t, false)) << t;
  }
}

// A route environment whose links, dials, tunnels and spread mode are set by the test, and
// which records every decision-relevant call in order.
class FakeEnv : public RouteEnv {
 public:
  // The defaults describe main-link mode with the boost on and a primary that has room, so a test
  // sets only what differs from that.
  bool boost = true, test = false, main = true, isBusy = false;
  std::vector<LinkInfo> active;     // the first one is the primary
  std::set<std::string> deadLinks;  // dialOn fails over these
  std::string linkOrigin;           // where a successful dialOn connects
  std::string directOrigin;         // where dialDirect connects; empty: it fails
  int tunnels = 0;
  bool sessionClosed = false;             // openStream fails
  std::shared_ptr<mux::Session> session;  // where openStream sends streams; null: kept here
  std::unique_ptr<net::Conn> opened;      // the connection openStream took, without a session
  std::map<std::string, std::shared_ptr<ByteCtr>> ctrs;
  std::shared_ptr<const RuleList> ruleList;

  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool boostOn() override { return boost; }
  std::shared_ptr<const RuleList> rules() override { return ruleList; }
  bool testMode() override { return test; }
  bool mainMode() override { return main; }
  std::optional<LinkInfo> primaryLink() override {
    // Without an active link there is no primary, which is what sends main-link mode on to the
    // bonded path.
    if (active.empty()) return std::nullopt;
    return active.front();
  }
  std::vector<LinkInfo> activeLinks() override { return active; }
  void startRates() override { record("startRates"); }
  bool busy(const LinkInfo& link) override {
    // Recorded so that a missing "busy" entry proves the router decided without asking, as it must
    // for a sticky host or a single link.
    record("busy " + link.name);
    return isBusy;
  }
  std::shared_ptr<ByteCtr> ctrFor(const std::string& name) override {
    // Indexing inserts an empty pointer for a new name, which is filled below; later calls for
    // that name share the same counter. The map therefore holds just the names that were asked
    // for, and the tests rely on that.
    auto& c = ctrs[name];
    if (!c) c = std::make_shared<ByteCtr>();
    return c;
  }
  Result<std::unique_ptr<net::Conn>> dialOn(const LinkInfo& link,
                                            std::string_view target) override {
    // Recorded before the dead-link check, so a failed attempt shows up in the sequence too.
    record("dialOn " + link.name + " " + std::string(target));
    if (deadLinks.count(link.name)) return fail("link dead");
    // The link does not influence the address: all links reach the same origin. Which link was
    // used can be told only from the recorded call and the counter's name.
    return dial(linkOrigin);
  }
  Result<std::unique_ptr<net::Conn>> dialDirect(std::string_view target) override {
    record("direct " + std::string(target));
    if (directOrigin.empty()) return fail("refused");
    return dial(directOrigin);
  }
  int tunnelCount() override { return tunnels; }
  Status openStream(std::string_view target, std::unique_ptr<net::Conn>&& conn) override {
    record("bonded " + std::string(target));
    // Failing here leaves conn untouched, because an rvalue reference moves nothing by itself. The
    // router can go on to the next path with the client's connection intact.
    if (sessionClosed) return fail("Sitzung beendet");
    if (session) return session->OpenStream(target, std::move(conn));
    opened = std::move(conn);
    return {};
  }
  bool spreadRouteExcept(std::string_view target, std::unique_ptr<net::Conn>&,
                         std::string_view excluded) override {
    // An empty exclusion is recorded as '' and means spreading over all links. The fake declines
    // each time and leaves the connection alone, so the router has to carry on with its next
    // choice.
    record("spread " + std::string(target) + " except '" + std::string(excluded) + "'");
    return false;
  }

 private:
  static Result<std::unique_ptr<net::Conn>> dial(const std::string& address) {
    // Wraps the TCP connection as a plain net::Conn, the type both dial overrides return, and
    // passes a dial error on as it is.
    auto c = net::dialTcp(address);
    if (!c) return fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Links made here share one address and index; the name alone tells them apart.
LinkInfo link(const std::string& name) { return {name, name, "127.0.0.1", 1, false}; }

// A client connection whose request has been sent whole (and half-closed), as route choice
// receives it; `client` is the program's end.
struct Client {
  std::unique_ptr<net::Conn> client, proxied;
  // Nobody reads the other end yet, so the pipe has to hold the whole request. The half-close lets
  // whoever reads it later reach an end. EXPECT is used because ASSERT returns from the function,
  // which a constructor does not allow.
  explicit Client(std::string_view request) {
    auto [a, b] = net::memPipe();
    client = std::move(a);
    proxied = std::move(b);
    EXPECT_TRUE(net::writeString(*client, request));
    EXPECT_TRUE(client->closeWrite());
  }
};

// The cases walk down the order of choice: boost off or a private target goes direct, then
// main-link mode weighs the primary, then come bonded, spread and, as the last resort, direct.
TEST(Route, ChoosesThePathInTheFixedOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeEnv&)> setup;
    std::string target;
    // The exact sequence: an extra, missing or reordered call fails the case.
    std::vector<std::string> calls;
    std::string carriedBy;  // "link", "direct", "bonded" or "" (closed)
  };
  const std::string t = "example.com:443";
  const Case cases[] = {
      {"boost off goes direct even with tunnels up",
       [](FakeEnv& e) {
         e.boost = false;
         e.tunnels = 2;
       },
       t,
       {"direct " + t},
       "direct"},
      {"private target goes direct",
       [](FakeEnv& e) { e.tunnels = 2; },
       "192.168.1.10:80",
       {"direct 192.168.1.10:80"},
       "direct"},
      {"in test mode localhost is carried like any target",
       [](FakeEnv& e) {
         // Test mode switches the private-target check off. With main-link mode off as well, the
         // tunnel is the first choice left for localhost.
         e.test = true;
         e.main = false;
         e.tunnels = 1;
       },
       "localhost:80",
       {"bonded localhost:80"},
       "bonded"},
      {"main-link mode with one link: primary even when busy",
       [](FakeEnv& e) {
         // The primary is busy, yet the expected calls hold no "busy en0": with one link there is
         // no other to move to, so the question is not asked.
         e.active = {link("en0")};
         e.isBusy = true;
         e.tunnels = 1;
       },
       t,
       {"startRates", "dialOn en0 " + t},
       "link"},
      {"busy primary: a sticky host stays on it",
       [](FakeEnv& e) {
         // The sticky test comes before the load test, so again "busy" is not asked, although a
         // second link and a tunnel are there.
         e.active = {link("en0"), link("en1")};
         e.isBusy = true;
         e.tunnels = 1;
       },
       "www.mybank.de:443",
       {"startRates", "dialOn en0 www.mybank.de:443"},
       "link"},
      {"busy primary: other hosts go bonded",
       [](FakeEnv& e) {
         // The same setup as the sticky case; only the host differs, and that alone turns the
         // choice from the primary to the tunnel.
         e.active = {link("en0"), link("en1")};
         e.isBusy = true;
         e.tunnels = 1;
       },
       t,
       {"startRates", "busy en0", "bonded " + t},
       "bonded"},
      {"primary with room takes it",
       [](FakeEnv& e) {
         e.active = {link("en0"), link("en1")};
         e.tunnels = 1;
       },
       t,
       {"startRates", "busy en0", "dialOn en0 " + t},
       "link"},
      {"primary dial fails, no tunnels: spread without it, spread over all, direct",
       [](FakeEnv& e) {
         // With tunnels at 0 no "bonded" call is made at all. The spread first leaves out en0,
         // which has just failed, and only later runs over all links.
         e.active = {link("en0"), link("en1")};
         e.deadLinks = {"en0"};
       },
       t,
       {"startRates", "busy en0", "dialOn en0 " + t, "spread " + t + " except 'en0'",
        "spread " + t + " except ''", "direct " + t},
       "direct"},
      {"session closed: bonded is tried again after the main-link path",
       [](FakeEnv& e) {
         // A busy primary is not dialled, so the first attempt is bonded. After four declined
         // attempts the direct origin must still get the full request, so none of them may consume
         // any of it.
         e.active = {link("en0"), link("en1")};
         e.isBusy = true;
         e.tunnels = 1;
         e.sessionClosed = true;
       },
       t,
       {"startRates", "busy en0", "bonded " + t, "spread " + t + " except 'en0'", "bonded " + t,
        "spread " + t + " except ''", "direct " + t},
       "direct"},
      {"main-link mode without an active link",
       [](FakeEnv& e) { e.tunnels = 1; },
       t,
       {"bonded " + t},
       "bonded"},
      {"bonded mode without tunnels goes spread, then direct",
       [](FakeEnv& e) {
         // "startRates" is absent: in bonded mode neither the rates nor the primary are consulted,
         // even with links active.
         e.main = false;
         e.active = {link("en0"), link("en1")};
       },
       t,
       {"spread " + t + " except ''", "direct " + t},
       "direct"},
      {"bonded mode with tunnels never dials the primary",
       [](FakeEnv& e) {
         e.main = false;
         e.active = {link("en0"), link("en1")};
         e.tunnels = 3;
       },
       t,
       {"bonded " + t},
       "bonded"},
      {"direct dial fails: the client is closed",
       [](FakeEnv& e) {
         e.boost = false;
         e.directOrigin.clear();
       },
       t,
       {"direct " + t},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh origins and a fresh environment for each case keep recorded calls, counters and
    // received bytes from leaking into the next one.
    Origin linkOrigin("from link"), directOrigin("from direct");
    FakeEnv env;
    // Both addresses are set before the case's setup runs, so that a setup can clear one to make
    // that dial fail.
    env.linkOrigin = linkOrigin.address();
    env.directOrigin = directOrigin.address();
    c.setup(env);
    Client client("request");
    Router(env).route(c.target, std::move(client.proxied));
    EXPECT_EQ(env.calls(), c.calls);
    if (c.carriedBy == "bonded") {
      ASSERT_TRUE(env.opened);  // handed over whole; nothing read from it here
      // Finding the complete request here shows that the router read nothing from the connection
      // before handing it over.
      EXPECT_EQ(readAll(*env.opened), "request");
    } else {
      std::string want = c.carriedBy == "link"     ? "from link"
                         : c.carriedBy == "direct" ? "from direct"
                                                   : "";
      // Reads until the connection ends. When no path carried it, the close is what ends this
      // read, with nothing received.
      EXPECT_EQ(readAll(*client.client), want);
    }
    if (c.carriedBy == "link") {
      EXPECT_EQ(linkOrigin.received(), "request");
      // Counted for the primary link: what went up and what came down.
      EXPECT_EQ(env.ctrs.at("en0")->tx.load(), 7);
      EXPECT_EQ(env.ctrs.at("en0")->rx.load(), 9);
    }
    if (c.carriedBy == "direct") {
      EXPECT_EQ(directOrigin.received(), "request");
    }
  }
}

// Rules per host: pattern x mode x way x link state. "direct" goes direct whatever the mode
// and the tunnels; "bond" bonded while a tunnel is up, whatever the mode, else as the mode
// would; "link:NAME" over that link while it is active and dials, else as the mode would.
// The first matching rule wins; a host no rule matches goes as without rules.
TEST(Route, RulesPerHost) {
  struct Case {
    const char* name;
    std::vector<RuleText> rules;
    bool main;                   // main-link mode, else bonded mode
    int tunnels;                 // tunnels up
    std::set<std::string> dead;  // links whose dials fail
    std::string target;
    std::vector<std::string> calls;
    std::string carriedBy;  // a link's name, "direct" or "bonded"
  };
  const std::string t = "www.example.com:443";
  // What main-link mode does here when no rule applies: two links are active and the primary has
  // room. Cases that fall back to the mode reuse it.
  const std::vector<std::string> mainPrimary = {"startRates", "busy en0", "dialOn en0 " + t};
  const Case cases[] = {
      {"direct, main-link mode, tunnels up",
       {{"example.com", "direct"}},
       true,
       2,
       {},
       t,
       {"direct " + t},
       "direct"},
      {"direct, bonded mode, tunnels up",
       {{"EXAMPLE.com.", "direct"}},
       false,
       2,
       {},
       t,
       {"direct " + t},
       "direct"},
      {"direct for the subdomains only: the domain itself goes as the mode would",
       {{"*.example.com", "direct"}},
       false,
       2,
       {},
       "example.com:443",
       {"bonded example.com:443"},
       "bonded"},
      {"bond in main-link mode goes bonded, the primary is not dialled",
       {{"example.com", "bond"}},
       true,
       1,
       {},
       t,
       {"bonded " + t},
       "bonded"},
      {"bond without tunnels: as main-link mode would",
       {{"example.com", "bond"}},
       true,
       0,
       {},
       t,
       mainPrimary,
       "en0"},
      {"bond in bonded mode",
       {{"example.com", "bond"}},
       false,
       3,
       {},
       t,
       {"bonded " + t},
       "bonded"},
      {"link in main-link mode with tunnels up",
       {{"example.com", "link:en1"}},
       true,
       2,
       {},
       t,
       {"dialOn en1 " + t},
       "en1"},
      {"link in bonded mode with tunnels up",
       {{"example.com", "link:en1"}},
       false,
       2,
       {},
       t,
       {"dialOn en1 " + t},
       "en1"},
      {"link that is not active: as bonded mode would",
       {{"example.com", "link:wwan0"}},
       false,
       2,
       {},
       t,
       {"bonded " + t},
       "bonded"},
      {"link whose dial fails: as main-link mode would",
       {{"example.com", "link:en1"}},
       true,
       0,
       {"en1"},
       t,
       {"dialOn en1 " + t, "startRates", "busy en0", "dialOn en0 " + t},
       "en0"},
      {"a rule comes before the private-target test",
       {{"192.168.0.0/16", "link:en1"}},
       false,
       2,
       {},
       "192.168.1.10:80",
       {"dialOn en1 192.168.1.10:80"},
       "en1"},
      {"an IPv6 network",
       {{"2001:db8::/32", "direct"}},
       false,
       2,
       {},
       "[2001:db8::5]:443",
       {"direct [2001:db8::5]:443"},
       "direct"},
      {"an IPv4 network",
       {{"203.0.113.0/24", "bond"}},
       true,
       1,
       {},
       "203.0.113.9:443",
       {"bonded 203.0.113.9:443"},
       "bonded"},
      {"a name pattern never matches an address",
       {{"example.com", "direct"}},
       false,
       2,
       {},
       "93.184.216.34:443",
       {"bonded 93.184.216.34:443"},
       "bonded"},
      {"the first matching rule wins",
       {{"*.cdn.example", "bond"}, {"cdn.example", "direct"}},
       true,
       1,
       {},
       "a.cdn.example:443",
       {"bonded a.cdn.example:443"},
       "bonded"},
      {"the first matching rule wins (the other order)",
       {{"cdn.example", "direct"}, {"*.cdn.example", "bond"}},
       true,
       1,
       {},
       "a.cdn.example:443",
       {"direct a.cdn.example:443"},
       "direct"},
      {"no rule matches: as the mode would",
       {{"other.example", "direct"}},
       true,
       1,
       {},
       t,
       mainPrimary,
       "en0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin linkOrigin("from link"), directOrigin("from direct");
    FakeEnv env;
    env.linkOrigin = linkOrigin.address();
    env.directOrigin = directOrigin.address();
    // en0 is the primary because it comes first. A rule for any other name than these two, such as
    // wwan0, meets an inactive link and must cause no dial.
    env.active = {link("en0"), link("en1")};
    env.main = c.main;
    env.tunnels = c.tunnels;
    env.deadLinks = c.dead;
    auto rules = parseRules(c.rules);
    // A rule that does not parse ends the test with its error text instead of letting the case run
    // without rules.
    ASSERT_TRUE(rules) << rules.error().text;
    env.ruleList = std::make_shared<const RuleList>(std::move(*rules));
    Client client("request");
    Router(env).route(c.target, std::move(client.proxied));
    EXPECT_EQ(env.calls(), c.calls);
    if (c.carriedBy == "bonded") {
      ASSERT_TRUE(env.opened);
      EXPECT_EQ(readAll(*env.opened), "request");
      // env.opened still holds the connection and nobody answers on it, so there is nothing to
      // read at the client's end.
      continue;
    }
    // Bonded cases have left the loop above, so any value but "direct" is a link's name.
    bool overLink = c.carriedBy != "direct";
    EXPECT_EQ(readAll(*client.client), overLink ? "from link" : "from direct");
    if (overLink) {
      // Checked first because at() below would throw for a missing name.
      ASSERT_TRUE(env.ctrs.contains(c.carriedBy));  // counted for the link that carried it
      EXPECT_EQ(env.ctrs.at(c.carriedBy)->tx.load(), 7);
    }
  }
}

// With the boost off the rules do not matter: everything goes direct.
TEST(Route, RulesNeedTheBoost) {
  Origin directOrigin("from direct");
  FakeEnv env;
  env.boost = false;
  env.tunnels = 2;
  env.active = {link("en0")};
  env.directOrigin = directOrigin.address();
  env.ruleList = std::make_shared<const RuleList>(
      *parseRules({{"example.com", "bond"}, {"a.example", "link:en0"}}));
  // Each target matches one of the rules, so with the boost on the first would go bonded and the
  // second over en0.
  for (const char* target : {"example.com:443", "a.example:80"}) {
    Client client("request");
    Router(env).route(target, std::move(client.proxied));
    EXPECT_EQ(readAll(*client.client), "from direct");
  }
  // One environment serves both targets, so its record holds both calls in order.
  EXPECT_EQ(env.calls(),
            (std::vector<std::string>{"direct example.com:443", "direct a.example:80"}));
}

// Boost on in bonded mode with a real session: the connection travels as a stream through a
// tunnel to an accepting session, which dials the origin; the answer comes back the same way.
TEST(Route, BondedThroughARealSession) {
  Origin origin("answer through the tunnel");
  mux::SessionId id{};
  Bytes r = randomBytes(id.size());
  // Both sessions are created with this same random id.
  std::copy(r.begin(), r.end(), id.begin());
  std::string originAddress = origin.address();
  auto client = mux::Session::NewSession(true, id);
  auto server = mux::Session::NewSession(
      false, id,
      {.Dial = [originAddress](std::string_view target) -> Result<std::unique_ptr<net::Conn>> {
        // The target travels with the stream: the accepting side sees the name the client asked
        // for, although the test then dials its own origin.
        EXPECT_EQ(target, "example.com:443");
        auto c = net::dialTcp(originAddress);
        if (!c) return fail(c.error());
        return std::unique_ptr<net::Conn>(std::move(*c));
      }});
  // The pipe plays the network: each session gets one end as its tunnel.
  auto [a, b] = net::memPipe();
  client->AddTunnel(std::move(a), "t0");
  server->AddTunnel(std::move(b), "t0");

  FakeEnv env;
  env.main = false;
  env.session = client;
  // Read after AddTunnel, since the router takes the bonded path only while this count is above
  // zero.
  env.tunnels = client->TunnelCount();
  Client c("bonded request");
  Router(env).route("example.com:443", std::move(c.proxied));
  EXPECT_EQ(env.calls(), std::vector<std::string>{"bonded example.com:443"});
  EXPECT_EQ(readAll(*c.client), "answer through the tunnel");
  EXPECT_EQ(origin.received(), "bonded request");
  // This copy also owns the client session; kept, it would stop the session from expiring below.
  env.session.reset();

  // Pointers to the variables, not copies, so that reset() drops the test's own reference.
  for (auto* s : {&client, &server}) {
    (*s)->Close();
    // Once the test's reference is gone, only the session's own tasks can keep it alive. The weak
    // pointer shows when the last one has let go, with up to 10 seconds allowed.
    std::weak_ptr<mux::Session> w = *s;
    s->reset();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!w.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(w.expired()) << "a session task never ended";
  }
}

}  // namespace
}  // namespace lumacord::core
