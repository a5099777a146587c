/*
 * Runs the Provisioner's creation, replacement, deletion and start-up clean-up against a fake
 * Hetzner API, with a simulated clock, an in-memory keychain and settings in a temporary
 * directory. A test first sets the server model, the queued replies and the time from which the
 * relay answers, then runs one operation to its end and inspects events, settings, keychain and
 * API calls. A creation stores its server as the configured one at once, while a replacement stays
 * pending until its relay answers and only then takes over. The clean-up deals with a pending
 * server that an earlier run left behind. Table tests use a separate fake and keychain for each
 * case but share settings and clock.
 */
#include "core/provision/lifecycle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/provision/offers.h"
#include "core/state/settings.h"
#include "core/state/wake_signal.h"
#include "e2e/temp_dir.h"
#include "net/server_cert.h"
#include "net/tls.h"
#include "platform/token_store.h"
#include "provision_fixture.h"
#include "util/encoding.h"

namespace lumacord::core::provision {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::string_view kCouldNot =
    "Hetzner konnte gerade keinen Server anlegen. Bitte in ein paar Minuten nochmal versuchen.";
constexpr std::string_view kUpdateFailed =
    "Das Update hat nicht geklappt. Dein bisheriger Server läuft einfach weiter.";
constexpr std::string_view kNotYet =
    "Der Server antwortet noch nicht. Warte ein paar Minuten – Lumacord verbindet sich dann von "
    "selbst.";
// Has the length of a SHA-256 digest in hex. The same value is used for both architectures, so a
// test that wants one of them left out clears that field.
const std::string kDigest(64, 'd');

// Keeps the token in memory and counts writes and removals, so a test can tell that an operation
// left the keychain alone and did not merely store an equal value.
class MemoryTokenStore final : public platform::TokenStore {
 public:
  std::string token;
  int sets = 0, dels = 0;
  Status secretSet(std::string_view t) override {
    ++sets;
    token = t;
    return {};
  }
  std::string secretGet() override { return token; }
  Status secretDel() override {
    ++dels;
    token.clear();
    return {};
  }
};

// A rented server as an earlier run would have stored it.
std::shared_ptr<const ServerCfg> rentedServer(std::int64_t id, std::string type = "cpx11",
                                              std::string location = "fsn1") {
  auto s = std::make_shared<ServerCfg>();
  s->host = "192.0.2.10";
  s->port = 443;
  s->key = std::string(64, '1');
  s->pin = std::string(64, '2');
  // A freshly created server gets build "2", so the build alone shows whether a replacement took
  // place.
  s->build = "1";
  s->hetzner = HetznerInfo{id, type, location, "Falkenstein", 6.0, "2024-01-01T10:00:00+01:00"};
  return s;
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    fake_.setToken("tok");
    // Creation times are written in local time, so the zone must be fixed for the expected text to
    // hold on each machine. tzset() makes the C library read the changed variable, and the change
    // applies to the whole process.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }

  // Hands out pointers to fixture members and callbacks that capture this, so a Provisioner built
  // from the result must not outlive the fixture.
  ProvisionDeps deps() {
    ProvisionDeps d;
    d.settings = &settings_;
    d.events = &events_.writer();
    d.linkWake = &wake_;
    d.keychain = &keychain_;
    d.api = &api_;
    d.clock = &clock_;
    // Stands in for connecting to the relay. It records the server record it was given, so tests
    // can check the address used, and it succeeds once the simulated time reaches relayAnswersAt_.
    d.probe = [this](const ServerCfg& s, std::chrono::milliseconds timeout) -> Status {
      probes_.push_back(s);
      EXPECT_EQ(timeout, 6000ms);
      // Runs before the outcome is decided, so the hook sees the settings as they are while the
      // operation is still waiting for the relay.
      if (onProbe_) onProbe_();
      if (clock_.now() >= relayAnswersAt_) return {};
      return fail("connect: Connection refused");
    };
    // Clears the configured server as well as counting, so the settings after a deletion look as
    // they would with the server forgotten.
    d.forgetServer = [this] {
      ++forgets_;
      settings_.update([](Config& c) { c.server = nullptr; });
    };
    d.emitState = [this] { ++states_; };
    // The fields are the download URL, the digest for amd64 and the digest for arm64, in this
    // order.
    d.relay = {"https://downloads.lumacord.test", kDigest, kDigest};
    return d;
  }

  // A fake, client, event log and keychain of its own, for one case of a table.
  struct World {
    // The fake is declared before the client, so it already exists when the client's options are
    // built from it. The clock belongs to the fixture, and time therefore runs on from case to
    // case.
    explicit World(Clock& clock) : api(clientOptions(fake, clock)) {}
    HetznerFake fake;
    HetznerClient api;
    EventLog events;
    MemoryTokenStore keychain;
  };
  // Replaces only the client, the events and the keychain. Settings, clock, probe and counters are
  // still the fixture's, so a table test has to set or reset those it depends on.
  ProvisionDeps depsFor(World& w) {
    ProvisionDeps d = deps();
    d.api = &w.api;
    d.events = &w.events.writer();
    d.keychain = &w.keychain;
    return d;
  }

  // The "setup" events as compact text: "3 Preise …", "error: …", "done".
  std::vector<std::string> setup() const {
    std::vector<std::string> out;
    for (const auto& e : events_.named("setup")) {
      // The three kinds of event are told apart by the member they carry. An event with neither an
      // error nor a done member must have both pct and step.
      if (e.contains("error")) {
        out.push_back("error: " + e["error"].get<std::string>());
      } else if (e.contains("done")) {
        out.push_back("done");
      } else {
        out.push_back(std::to_string(e["pct"].get<int>()) + " " + e["step"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<int> percentages() const {
    std::vector<int> out;
    for (const auto& e : events_.named("setup")) {
      // Error and done events carry no percentage and are left out, so the last entry is the last
      // progress shown.
      if (e.contains("pct")) out.push_back(e["pct"]);
    }
    return out;
  }
  std::string lastSetup() const {
    auto s = setup();
    return s.empty() ? "" : s.back();
  }
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : fake_.calls()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The prefix "GET /servers/" selects reads of a single server because of its trailing
      // slash.
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  Config cfg() const { return settings_.snapshot(); }
  bool woken() const { return wake_.armed()->fired(); }

  lumacord::testing::TempDir dir_;
  Settings settings_{dir_.path()};
  EventLog events_;
  WakeSignal wake_;
  MemoryTokenStore keychain_;
  HetznerFake fake_;
  JumpClock clock_;
  HetznerClient api_{clientOptions(fake_, clock_)};
  SteadyTime relayAnswersAt_ = SteadyTime();  // answers from the start
  std::function<void()> onProbe_;
  std::vector<ServerCfg> probes_;
  int forgets_ = 0, states_ = 0;
  // Must stay the last member, because deps() takes the addresses of the members above and builds
  // callbacks that use them. It keeps the dependencies it was built with, so a test that changes
  // some needs a Provisioner of its own.
  Provisioner prov_{deps()};
};

TEST_F(LifecycleTest, CreationRunsToDone) {
  // The address appears with the second status read and "running" with the third, so the test also
  // covers an address that becomes known while the server is still starting.
  fake_.setModel({.runningAfterPolls = 3, .ipAfterPolls = 2, .ip = "127.0.0.1"});
  prov_.hetznerCreate(" tok ", "", nullptr);

  EXPECT_EQ(setup(), (std::vector<std::string>{
                         "3 Preise und Server werden geprüft …",
                         "8 Schlüssel und Zertifikat werden erzeugt …",
                         "14 Server wird bei Hetzner in Nürnberg angelegt …",
                         "25 Server startet …",
                         "40 Lumacord wird auf dem Server eingerichtet …",
                         "100 Fertig! Dein Lumacord-Server läuft.",
                         "done",
                     }));
  EXPECT_EQ(states_, 2);  // once stored, once done
  EXPECT_TRUE(woken());
  // The token was passed with spaces around it and must be stored without them.
  EXPECT_EQ(keychain_.token, "tok");

  // The creation request.
  auto servers = fake_.servers();
  ASSERT_EQ(servers.size(), 1u);
  const auto& made = servers[0];
  EXPECT_EQ(made.type, "cx22");
  EXPECT_EQ(made.location, "nbg1");
  EXPECT_EQ(made.image, "ubuntu-24.04");
  EXPECT_EQ(json::parse(made.labels), json({{"app", "lumacord"}, {"von", "veldrask"}}));
  EXPECT_EQ(json::parse(made.publicNet), json({{"enable_ipv4", true}, {"enable_ipv6", true}}));
  EXPECT_TRUE(made.startAfterCreate);

  // The stored record matches what the server was given.
  Config c = cfg();
  ASSERT_NE(c.server, nullptr);
  EXPECT_EQ(c.pending, nullptr);
  const ServerCfg& s = *c.server;
  EXPECT_EQ(s.host, "127.0.0.1");  // reported by the second status poll
  EXPECT_EQ(s.port, 443);
  EXPECT_TRUE(std::regex_match(s.key, std::regex("[0-9a-f]{64}"))) << s.key;
  // The name carries the first six digits of the key, so a key starting with 3fa91c gives
  // lumacord-3fa91c.
  EXPECT_EQ(made.name, "lumacord-" + s.key.substr(0, 6));
  EXPECT_EQ(s.build, "2");
  ASSERT_TRUE(s.hetzner);
  EXPECT_EQ(s.hetzner->id, made.id);
  EXPECT_EQ(s.hetzner->type, "cx22");
  EXPECT_EQ(s.hetzner->location, "nbg1");
  EXPECT_EQ(s.hetzner->city, "Nürnberg");
  // The comparison is exact, and writing the sum out performs the same floating-point addition. A
  // literal 5.1101 could differ in the last bit.
  EXPECT_EQ(s.hetzner->eurMonth, 4.5101 + 0.6);
  // The clock starts at 10:00 UTC, which is 11:00 in Berlin in winter. The status reads later move
  // it by 6 s, so the even minute shows that the time is taken before that waiting.
  EXPECT_EQ(s.hetzner->created, "2025-03-01T11:00:00+01:00");

  // The relay configuration inside the user data admits this key and serves the pinned
  // certificate.
  const std::string marker = "    content: |\n";
  // The configuration is the text between the marker and the next file entry. Its indentation
  // needs no removal, because JSON ignores whitespace between tokens.
  size_t from = made.userData.find(marker) + marker.size();
  size_t to = made.userData.find("  - path: /etc/systemd");
  auto relayCfg = json::parse(made.userData.substr(from, to - from));
  EXPECT_EQ(relayCfg["tokens"], json::array({s.key}));
  EXPECT_EQ(relayCfg["listen"], ":443");
  // Building a TLS server configuration shows that the certificate and key in the user data can be
  // loaded together.
  auto tls = net::TlsServerConfig::make(relayCfg["cert"].get<std::string>(),
                                        relayCfg["key"].get<std::string>());
  EXPECT_TRUE(tls) << tls.error().text;
  EXPECT_NE(made.userData.find("lumacord-server-linux-amd64-1.0.0-2"), std::string::npos);

  // The probe saw the address; the relay answered at the first probe.
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].host, "127.0.0.1");
  EXPECT_EQ(calls("GET /servers/").size(), 3u);
  EXPECT_TRUE(calls("DELETE").empty());
}

TEST_F(LifecycleTest, TheCertificatePinIsTheOneInTheUserData) {
  prov_.hetznerCreate("tok", "", nullptr);
  auto made = fake_.servers().at(0);
  size_t at = made.userData.find("\"cert\": ");
  ASSERT_NE(at, std::string::npos);
  // The value starts 8 characters after the match, the length of the searched text. The length
  // also leaves out the comma before the line break, which would make the JSON invalid. The line
  // breaks of the PEM text are escaped, so the value stays on one line.
  std::string line = made.userData.substr(at + 8, made.userData.find('\n', at) - at - 9);
  std::string pem = json::parse(line).get<std::string>();
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output buffer itself, which is why it is released
  // with OPENSSL_free below. The pin is computed from this binary form and not from the PEM text.
  int len = i2d_X509(x, &der);
  std::string pin = net::certPin({der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  X509_free(x);
  EXPECT_EQ(cfg().server->pin, pin);
}

TEST_F(LifecycleTest, SlowServerAndSlowRelay) {
  // "running" after two minutes of polls every 3 s; the relay answers four minutes later.
  fake_.setModel({.runningAfterPolls = 41});
  relayAnswersAt_ = SteadyTime() + 360s;
  std::optional<Config> during;
  onProbe_ = [&] {
    // Keeps the configuration of the first probe only, when the relay has not answered yet.
    if (!during) during = cfg();
  };
  prov_.hetznerCreate("tok", "", nullptr);

  std::vector<int> want = {3, 8, 14, 25, 40};
  // From 120 s to 360 s there are 48 failed probes 5 s apart. Each adds 3 percent until the cap of
  // 97, so 43 to 94 makes 18 values and the other 30 stay at 97.
  for (int p = 43; p <= 94; p += 3) want.push_back(p);
  while (want.size() < 5 + 48) want.push_back(97);
  want.push_back(100);
  EXPECT_EQ(percentages(), want);
  EXPECT_EQ(lastSetup(), "done");
  EXPECT_EQ(calls("GET /servers/").size(), 41u);
  // The 48 failed probes and the one that succeeds at 360 s.
  EXPECT_EQ(probes_.size(), 49u);
  EXPECT_EQ(clock_.elapsed(), 360s);
  // While waiting, the new server is already the configured one.
  ASSERT_TRUE(during);
  ASSERT_NE(during->server, nullptr);
  EXPECT_EQ(during->server->hetzner->id, fake_.servers().at(0).id);
}

TEST_F(LifecycleTest, StatusReadFailuresAreRetriedEveryThreeSeconds) {
  // Even a 404 does not end the waiting here. The third read reaches the model, and the two waits
  // before it make up the 6 s checked below.
  fake_.queue("GET /servers/{id}", {HttpReply::apiError(500, "server_error", "x"),
                                    HttpReply::apiError(404, "not_found", "x")});
  prov_.hetznerCreate("tok", "", nullptr);
  EXPECT_EQ(lastSetup(), "done");
  EXPECT_EQ(calls("GET /servers/").size(), 3u);
  EXPECT_EQ(clock_.elapsed(), 6s);
}

TEST_F(LifecycleTest, AnAddressChangePublishesANewRecord) {
  // No address in the creation answer; the first status read reports one.
  fake_.setModel({.runningAfterPolls = 2, .ipAfterPolls = 1, .ip = "127.0.0.3"});
  std::shared_ptr<const ServerCfg> first;
  ProvisionDeps d = deps();
  d.emitState = [&] {
    // Keeps the record of the first state change, which comes right after the server is stored and
    // before its address is known.
    if (!first) first = cfg().server;
  };
  // The fixture's own Provisioner was built before emitState was replaced, so a new one is needed
  // for the changed callback to take effect.
  Provisioner(d).hetznerCreate("tok", "", nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->host, "");  // the stored record was not changed in place...
  ASSERT_NE(cfg().server, nullptr);
  EXPECT_EQ(cfg().server->host, "127.0.0.3");  // ...but replaced by one with the address
  // Comparing addresses is meaningful because first still holds the old record, so its memory
  // cannot have been reused.
  EXPECT_NE(cfg().server.get(), first.get());
  EXPECT_EQ(probes_.at(0).host, "127.0.0.3");
}

TEST_F(LifecycleTest, PickChoosesTheFirstAttempt) {
  struct Case {
    std::string pick, type, location;
  };
  // A pick has the form type@location. A pick that matches no offer and an empty pick both lead to
  // the default choice, cx22 in nbg1.
  for (const auto& c : std::vector<Case>{{"cx22@fsn1", "cx22", "fsn1"},
                                         {"cpx11@fsn1", "cpx11", "fsn1"},
                                         {"nothing@nbg1", "cx22", "nbg1"},
                                         {"", "cx22", "nbg1"}}) {
    SCOPED_TRACE(c.pick);
    World w(clock_);
    Provisioner(depsFor(w)).hetznerCreate("tok", c.pick, nullptr);
    ASSERT_EQ(w.fake.servers().size(), 1u);
    EXPECT_EQ(w.fake.servers()[0].type, c.type);
    EXPECT_EQ(w.fake.servers()[0].location, c.location);
  }
}

TEST_F(LifecycleTest, CreationAttemptsOverOffers) {
  struct Case {
    const char* name;
    std::vector<HttpReply> posts;  // replies to POST /servers before the model answers
    // The number of POST requests expected. A reply that leads on to the next offer adds one, and
    // the fake's model answers once the queue is empty.
    size_t attempts;
    std::string last;  // the final setup line
  };
  // Queued five times in the first case although only four attempts are expected. With just four
  // replies, a fifth attempt would succeed and hide the limit.
  auto unavailable = HttpReply::apiError(422, "resource_unavailable", "gerade aus");
  // Errors about availability, location, input or placement move on to another offer. A refused
  // token, a different code, a missing answer or an unusable one ends the creation, since another
  // offer would not help or a server may already exist.
  const Case cases[] = {
      {"four tries, then the last failure",
       {unavailable, unavailable, unavailable, unavailable, unavailable},
       4,
       "error: " + std::string(kCouldNot) + " (Hetzner: gerade aus (resource_unavailable))"},
      {"unsupported location",
       {HttpReply::apiError(422, "unsupported_location_for_server_type", "x")},
       2,
       "done"},
      {"invalid input", {HttpReply::apiError(422, "invalid_input", "x")}, 2, "done"},
      {"placement", {HttpReply::apiError(412, "placement_error", "x")}, 2, "done"},
      {"token refused ends at once",
       {HttpReply::apiError(401, "unauthorized", "x")},
       1,
       "error: " + std::string(kBadToken)},
      {"403 is the token message, whatever the code",
       {HttpReply::apiError(403, "server_limit_exceeded", "Limit")},
       1,
       "error: " + std::string(kBadToken)},
      {"another code ends at once",
       {HttpReply::apiError(409, "uniqueness_error", "Name vergeben")},
       1,
       "error: Hetzner: Name vergeben (uniqueness_error)"},
      {"no answer", {HttpReply::dropped()}, 1, "error: " + std::string(kUnreachable)},
      {"server number 0",
       {HttpReply::json(201, {{"server", {{"id", 0}}}})},
       1,
       "error: " + std::string(kCouldNot)},
      {"undecodable answer",
       {HttpReply::json(201, {{"server", {{"id", "7"}}}})},
       1,
       "error: Antwort von Hetzner nicht lesbar: \"id\" ist keine ganze Zahl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(clock_);
    w.fake.queue("POST /servers", c.posts);
    Provisioner(depsFor(w)).hetznerCreate("tok", "", nullptr);
    size_t posts = 0, steps14 = 0;
    for (const auto& call : w.fake.calls()) posts += call == "POST /servers";
    auto all = w.events.named("setup");
    // Each attempt announces itself with step 14, so there must be as many of these as POST
    // requests. Events without a percentage count as 0.
    for (const auto& e : all) steps14 += e.value("pct", 0) == 14;
    EXPECT_EQ(posts, c.attempts);
    EXPECT_EQ(steps14, c.attempts);
    const auto& last = all.back();
    std::string got = last.contains("error") ? "error: " + last["error"].get<std::string>()
                                             : (last.contains("done") ? "done" : last.dump());
    EXPECT_EQ(got, c.last);
    // One name for every attempt of one creation.
    std::set<std::string> names;
    // The name is derived from the key, so a single name also shows that the key is not generated
    // again for each attempt.
    for (const auto& r : w.fake.requests()) {
      if (r.method == "POST") names.insert(json::parse(r.body)["name"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 1u);
  }
}

TEST_F(LifecycleTest, EarlyErrorsMakeNoServer) {
  struct Case {
    const char* name;
    std::string token;
    RelaySource relay;
    std::vector<HttpReply> serverTypes;
    std::string error;
    // Tells how far the creation got. It is 0 when the token or relay settings already fail, 3
    // when the first read is given up after its repeats, and 2 when offers were read but none can
    // be used.
    size_t apiCalls;
  };
  const RelaySource good{"https://downloads.lumacord.test", kDigest, kDigest};
  const Case cases[] = {
      {"empty token", "  ", good, {}, std::string(kTokenMissing), 0},
      {"no digests", "tok", {"https://downloads.lumacord.test", "", ""}, {}, "Prüfsumme", 0},
      {"no download URL", "tok", {"", kDigest, kDigest}, {}, "LUMACORD_RELAY_DOWNLOAD_URL", 0},
      {"offers unreachable",
       "tok",
       good,
       {HttpReply::dropped(), HttpReply::dropped(), HttpReply::dropped()},
       std::string(kUnreachable),
       3},
      {"no offer",
       "tok",
       good,
       {HttpReply::json(200, {{"server_types", json::array()}})},
       std::string(kNoOffer),
       2},
      {"only arm64 digest, only x86 offers",
       "tok",
       {"https://downloads.lumacord.test", "", kDigest},
       {HttpReply::json(200,
                        {{"server_types",
                          json::array({HetznerFake::defaultServerTypes()["server_types"][1]})}})},
       "LUMACORD_RELAY_SHA256_AMD64",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(clock_);
    ProvisionDeps d = depsFor(w);
    d.relay = c.relay;
    w.fake.queue("GET /server_types", c.serverTypes);
    Provisioner(d).hetznerCreate(c.token, "", nullptr);
    auto all = w.events.all();
    ASSERT_FALSE(all.empty());
    ASSERT_TRUE(all.back().contains("error")) << all.back().dump();
    // The expected text may be just a part of the message, such as the name of the setting that is
    // missing.
    EXPECT_NE(all.back()["error"].get<std::string>().find(c.error), std::string::npos)
        << all.back().dump();
    EXPECT_EQ(w.fake.requests().size(), c.apiCalls);
    EXPECT_TRUE(w.fake.servers().empty());
    // A creation that fails this early must not leave its token in the keychain.
    EXPECT_EQ(w.keychain.sets, 0);
  }
  // All cases share the fixture's settings and state counter, so one check after the loop covers
  // the whole table.
  EXPECT_EQ(cfg().server, nullptr);
  EXPECT_EQ(states_, 0);
}

TEST_F(LifecycleTest, OnlyOffersWithADigestAreRented) {
  ProvisionDeps d = deps();
  // Without this digest the default choice cx22 is no longer allowed, and an arm64 offer must be
  // taken together with the matching download name.
  d.relay.sha256Amd64.clear();  // arm64 builds only
  Provisioner(d).hetznerCreate("tok", "", nullptr);
  ASSERT_EQ(fake_.servers().size(), 1u);
  EXPECT_EQ(fake_.servers()[0].type, "cax11");
  EXPECT_NE(fake_.servers()[0].userData.find("lumacord-server-linux-arm64-1.0.0-2"),
            std::string::npos);
}

TEST_F(LifecycleTest, CreationThatNeverAnswersKeepsTheServer) {
  // The simulated clock does not reach this time, so every probe fails.
  relayAnswersAt_ = SteadyTime::max();
  prov_.hetznerCreate("tok", "", nullptr);
  EXPECT_EQ(lastSetup(), "error: " + std::string(kNotYet));
  EXPECT_TRUE(woken());
  ASSERT_NE(cfg().server, nullptr);
  EXPECT_EQ(cfg().server->hetzner->id, fake_.servers().at(0).id);
  EXPECT_TRUE(calls("DELETE").empty());
  // The waiting ends after eight minutes, which are 480 s. The upper bound leaves room for the
  // last wait to run slightly past the limit.
  EXPECT_GE(clock_.elapsed(), 480s);
  EXPECT_LT(clock_.elapsed(), 486s);
  EXPECT_EQ(percentages().back(), 97);
}

TEST_F(LifecycleTest, ServerThatNeverRunsSkipsTheProbes) {
  fake_.setModel({.runningAfterPolls = 1000});
  fake_.onRequest([&](const HttpRequest& req) {
    // The hook sees the full request target with its /v1 prefix, which the fake's call list leaves
    // out. The trailing slash limits the delay to status reads of a single server.
    if (req.method == "GET" && req.target.rfind("/v1/servers/", 0) == 0) clock_.pass(27s);
  });
  prov_.hetznerCreate("tok", "", nullptr);
  // Waiting for "running" and probing share the same eight minutes. The status reads use them up,
  // so no probe is made, although the step for the relay is still announced.
  EXPECT_TRUE(probes_.empty());
  auto s = setup();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "40 Lumacord wird auf dem Server eingerichtet …");
  EXPECT_EQ(s.back(), "error: " + std::string(kNotYet));
  EXPECT_EQ(calls("GET /servers/").size(), 16u);  // a read and a wait take 30 s, for 8 minutes
}

TEST_F(LifecycleTest, ReplacementSwapsAndDeletesTheOldServer) {
  auto old = rentedServer(99, "cpx11", "fsn1");
  settings_.update([&](Config& c) { c.server = old; });
  // An update takes no token argument and reads it from the keychain, so it must be stored before
  // the call.
  keychain_.token = "tok";
  std::optional<Config> during;
  // The relay answers from the start, so this captures the settings at the first probe, before the
  // swap.
  onProbe_ = [&] { during = cfg(); };
  prov_.hetznerUpdate();

  ASSERT_TRUE(during);
  EXPECT_EQ(during->server, old);  // the old server stays in use until the new one answers
  ASSERT_NE(during->pending, nullptr);
  auto made = fake_.servers().at(0);
  EXPECT_EQ(during->pending->hetzner->id, made.id);
  EXPECT_EQ(made.type, "cpx11");  // the pick of the current server, not the cheapest
  EXPECT_EQ(made.location, "fsn1");

  auto s = setup();
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s[s.size() - 3], "98 Alter Server wird gelöscht …");
  EXPECT_EQ(s[s.size() - 2], "100 Fertig! Dein Lumacord-Server läuft.");
  EXPECT_EQ(s.back(), "done");
  // Only the old server may be deleted. Its step at 98 percent comes after the new relay has
  // answered, so there is a working server throughout.
  EXPECT_EQ(calls("DELETE"), (std::vector<std::string>{"DELETE /servers/99"}));
  Config c = cfg();
  EXPECT_EQ(c.pending, nullptr);
  ASSERT_NE(c.server, nullptr);
  EXPECT_EQ(c.server->hetzner->id, made.id);
  EXPECT_EQ(c.server->build, "2");
  EXPECT_TRUE(woken());
}

TEST_F(LifecycleTest, ReplacementWhoseRelayNeverAnswers) {
  auto old = rentedServer(99);
  settings_.update([&](Config& c) { c.server = old; });
  keychain_.token = "tok";
  // With a relay that does not answer, the update must undo itself by deleting the new server and
  // keeping the old record.
  relayAnswersAt_ = SteadyTime::max();
  prov_.hetznerUpdate();

  EXPECT_EQ(lastSetup(), "error: " + std::string(kUpdateFailed));
  auto made = fake_.servers().at(0);
  EXPECT_TRUE(made.deleted);
  EXPECT_EQ(calls("DELETE"),
            (std::vector<std::string>{"DELETE /servers/" + std::to_string(made.id)}));
  Config c = cfg();
  EXPECT_EQ(c.pending, nullptr);
  EXPECT_EQ(c.server, old);
  // The configured server did not change, so there is no reason to wake the link.
  EXPECT_FALSE(woken());
  EXPECT_GE(clock_.elapsed(), 480s);
  // The settings file agrees.
  Settings reread(dir_.path());
  reread.loadCfg();
  EXPECT_EQ(reread.snapshot().pending, nullptr);
  ASSERT_NE(reread.snapshot().server, nullptr);
  // The reread record is another object, so the contents are compared here and not the pointers as
  // above.
  EXPECT_EQ(*reread.snapshot().server, *old);
}

TEST_F(LifecycleTest, UpdateNeedsARentedServerAndAToken) {
  // The three calls fail one check later each time: no server at all, a server that was not
  // rented, and a rented one without a token. None of them may reach the API.
  prov_.hetznerUpdate();
  auto joined = std::make_shared<ServerCfg>(*rentedServer(5));
  joined->hetzner.reset();
  settings_.update([&](Config& c) { c.server = joined; });
  prov_.hetznerUpdate();
  settings_.update([&](Config& c) { c.server = rentedServer(5); });
  prov_.hetznerUpdate();  // no token stored
  EXPECT_EQ(setup(),
            (std::vector<std::string>{
                "error: Kein eigener Hetzner-Server eingerichtet.",
                "error: Kein eigener Hetzner-Server eingerichtet.",
                "error: Das Hetzner-Token fehlt. Bitte unter „Server“ den Server löschen "
                "und neu einrichten."}));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(LifecycleTest, Deletion) {
  struct Case {
    const char* name;
    std::shared_ptr<const ServerCfg> server;
    std::string token;
    std::vector<HttpReply> deletes;
    std::string event;  // the "deleted" event; empty: none
    bool forgotten;
    bool tokenRemoved;
    size_t apiCalls;
  };
  auto joined = std::make_shared<ServerCfg>(*rentedServer(7));
  // Without the Hetzner details a record stands for a server that was joined by code, so there is
  // nothing to delete through the API.
  joined->hetzner.reset();
  // A 404 counts as deleted, because the server is gone either way. On a refusal, a missing token
  // or no answer, both record and token stay, so that the deletion can be tried again. The
  // "refused" event needs its own raw string delimiter, since the text contains a closing
  // parenthesis followed by a quote.
  const Case cases[] = {
      {"no server", nullptr, "tok", {}, "", false, false, 0},
      {"joined by code", joined, "tok", {}, R"({"ev":"deleted","ok":true})", true, false, 0},
      {"rented",
       rentedServer(7),
       "tok",
       {HttpReply::json(200, {{"action", json::object()}})},
       R"({"ev":"deleted","ok":true})",
       true,
       true,
       1},
      {"already gone",
       rentedServer(7),
       "tok",
       {HttpReply::apiError(404, "not_found", "weg")},
       R"({"ev":"deleted","ok":true})",
       true,
       true,
       1},
      {"no token",
       rentedServer(7),
       "",
       {},
       R"({"ev":"deleted","msg":"Das Hetzner-Token fehlt. Bitte den Server in der Hetzner Console löschen.","ok":false})",
       false,
       false,
       0},
      {"refused",
       rentedServer(7),
       "tok",
       {HttpReply::apiError(423, "locked", "gesperrt")},
       R"j({"ev":"deleted","msg":"Hetzner: gesperrt (locked)","ok":false})j",
       false,
       false,
       1},
      {"unreachable",
       rentedServer(7),
       "tok",
       {HttpReply::dropped(), HttpReply::dropped(), HttpReply::dropped()},
       R"({"ev":"deleted","msg":")" + std::string(kUnreachable) + R"(","ok":false})",
       false,
       false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(clock_);
    w.keychain.token = c.token;
    w.fake.queue("DELETE /servers/{id}", c.deletes);
    settings_.update([&](Config& cfg) { cfg.server = c.server; });
    // The counter belongs to the fixture and would carry over between cases. The keychain counters
    // start at zero with each World.
    forgets_ = 0;
    Provisioner(depsFor(w)).hetznerDelete();

    auto all = w.events.all();
    if (c.event.empty()) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0], json::parse(c.event));
    }
    EXPECT_EQ(forgets_, c.forgotten ? 1 : 0);
    // The token is removed only after a rented server was deleted or found gone. Forgetting a
    // joined server leaves it in place.
    EXPECT_EQ(w.keychain.dels, c.tokenRemoved ? 1 : 0);
    EXPECT_EQ(w.fake.requests().size(), c.apiCalls);
    for (const auto& call : w.fake.calls()) EXPECT_EQ(call, "DELETE /servers/7");
  }
}

TEST_F(LifecycleTest, StartUpCleanUp) {
  struct Case {
    const char* name;
    std::shared_ptr<const ServerCfg> pending;
    std::string token;
    std::vector<HttpReply> deletes;
    bool cleared;
    size_t apiCalls;
  };
  auto joined = std::make_shared<ServerCfg>(*rentedServer(8));
  joined->hetzner.reset();
  // The pending record is cleared only when the API confirms the deletion or reports that the
  // server is gone. In the other cases it stays, so the number of a server that may still cost
  // money is not lost.
  const Case cases[] = {
      {"deleted", rentedServer(8), "tok", {HttpReply::json(200, json::object())}, true, 1},
      {"already gone",
       rentedServer(8),
       "tok",
       {HttpReply::apiError(404, "not_found", "x")},
       true,
       1},
      {"unreachable",
       rentedServer(8),
       "tok",
       {HttpReply::dropped(), HttpReply::dropped(), HttpReply::dropped()},
       false,
       3},
      {"refused",
       rentedServer(8),
       "tok",
       {HttpReply::apiError(401, "unauthorized", "x")},
       false,
       1},
      {"no token", rentedServer(8), "", {}, false, 0},
      {"not rented", joined, "tok", {}, false, 0},
      {"nothing pending", nullptr, "tok", {}, false, 0},
  };
  auto current = rentedServer(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(clock_);
    w.keychain.token = c.token;
    w.fake.queue("DELETE /servers/{id}", c.deletes);
    // Sets both records for each case, because an earlier case may have cleared the pending one in
    // the shared settings.
    settings_.update([&](Config& cfg) {
      cfg.server = current;
      cfg.pending = c.pending;
    });
    Provisioner(depsFor(w)).cleanupPending();
    Config now = cfg();
    // With nothing pending to begin with, the record is null afterwards although the case is not
    // marked as cleared, hence the second condition.
    EXPECT_EQ(now.pending == nullptr, c.cleared || c.pending == nullptr);
    EXPECT_EQ(now.server, current);
    EXPECT_EQ(w.fake.requests().size(), c.apiCalls);
    for (const auto& call : w.fake.calls()) EXPECT_EQ(call, "DELETE /servers/8");
    // The clean-up works silently. Even when it fails, no event is sent.
    EXPECT_TRUE(w.events.all().empty());
    // The token has to stay, because the current server still needs it for a later update or
    // deletion.
    EXPECT_EQ(w.keychain.dels, 0);
  }
}

TEST(Rfc3339Local, OffsetsAndUtc) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const auto t = JumpClock::kWallStart;  // 2025-03-01 10:00:00 UTC
  // Covers the three forms of the offset: Z for UTC, a positive one, and a negative one that is
  // not a whole number of hours. For St. John's, 10:00 less 3:30 gives 06:30 with the offset
  // -03:30.
  for (const auto& c : std::vector<Case>{{"UTC", "2025-03-01T10:00:00Z"},
                                         {"Europe/Berlin", "2025-03-01T11:00:00+01:00"},
                                         {"America/St_Johns", "2025-03-01T06:30:00-03:30"}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Without this call, the conversion could go on using the zone of the case before.
    tzset();
    EXPECT_EQ(rfc3339Local(t), c.want);
  }
}

}  // namespace
}  // namespace lumacord::core::provision
