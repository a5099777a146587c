// The link emulator: its configuration texts, the token bucket's pacing, the timeline of a
// link (rate schedule, flapping, jitter) on instants the test chooses, and real forwarding over
// loopback (byte-exact both ways with half-close, the added delay, blackhole, pause, loss,
// flapping and restoring), driven through the control lines its users send.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "net/tcp.h"
#include "tools/linkemu/cli.h"
#include "tools/linkemu/emulator.h"
#include "tools/linkemu/timeline.h"
#include "tools/linkemu/token_bucket.h"
#include "util/encoding.h"

namespace lumacord::linkemu {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsUnitsAndFractions) {
  const std::pair<const char*, nanoseconds> good[] = {{"0", 0ns},        {"20ms", 20ms},
                                                      {"1.5s", 1500ms},  {"800us", 800us},
                                                      {"0.25ms", 250us}, {"3600s", 3600s}};
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto d = parseDuration(text);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(*d, want);
  }
  for (const char* bad : {"", "20", "ms", "-1ms", "+1ms", "1e3ms", "2 s", "1m", "3601s", "nans"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseDuration(bad));
  }
}

TEST(ParseLinkParams, ReadsEveryKey) {
  auto s = parseLinkParams("a,mbit=40,rtt=20ms,listen=127.0.0.1:7001,to=127.0.0.1:443");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->rateBitsPerSecond, 40'000'000u);
  EXPECT_EQ(s->bytesPerSecond(), 5'000'000);
  EXPECT_EQ(s->rtt, 20ms);
  EXPECT_EQ(s->oneWayDelay(), 10ms);
  EXPECT_EQ(s->listen, "127.0.0.1:7001");
  EXPECT_EQ(s->to, "127.0.0.1:443");

  auto bare = parseLinkParams("wifi");  // no limit, no delay, loopback port chosen at start
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rateBitsPerSecond, 0u);
  EXPECT_EQ(bare->rtt, 0ns);
  EXPECT_EQ(bare->listen, "127.0.0.1:0");
  EXPECT_TRUE(bare->to.empty());
  EXPECT_EQ(parseLinkParams("x,mbit=0.5")->rateBitsPerSecond, 500'000u);
  EXPECT_TRUE(bare->rateSchedule.empty());
  EXPECT_EQ(bare->jitter, 0ns);
  EXPECT_EQ(bare->flapUp, 0ns);

  // What real links do: a rate that changes on a schedule, jitter, flapping.
  auto moody = parseLinkParams("w,mbit=30/5/12.5,every=2s,rtt=40ms,jitter=5ms,flap=10s/3s");
  ASSERT_TRUE(moody) << moody.error().text;
  EXPECT_EQ(moody->rateSchedule, (std::vector<std::uint64_t>{30'000'000, 5'000'000, 12'500'000}));
  EXPECT_EQ(moody->rateBitsPerSecond, 30'000'000u);  // the highest sizes the buffers
  EXPECT_EQ(moody->rateEvery, 2s);
  EXPECT_EQ(moody->jitter, 5ms);
  EXPECT_EQ(moody->flapUp, 10s);
  EXPECT_EQ(moody->flapDown, 3s);
  auto fading = parseLinkParams("r,stutter=1800ms/200ms");
  ASSERT_TRUE(fading) << fading.error().text;
  EXPECT_EQ(fading->stutterUp, 1800ms);
  EXPECT_EQ(fading->stutterDown, 200ms);
  EXPECT_EQ(fading->flapUp, 0ns);

  for (const char* bad : {"",
                          ",mbit=1",
                          "a b,mbit=1",
                          "a:b",
                          "a,mbit",
                          "a,mbit=fast",
                          "a,mbit=-1",
                          "a,rtt=20",
                          "a,speed=1",
                          "a,mbit=1,mbit=2",
                          "a,to=",
                          "a,",
                          "a,mbit=30/5",
                          "a,mbit=30/0,every=2s",
                          "a,mbit=30/,every=2s",
                          "a,mbit=30/5,every=0",
                          "a,mbit=30,every=2s",
                          "a,jitter=5",
                          "a,flap=10s",
                          "a,flap=0/3s",
                          "a,flap=10s/0",
                          "a,flap=10s/3s/1s",
                          "a,stutter=2s",
                          "a,stutter=0/200ms",
                          "a,stutter=2s/200ms,stutter=2s/200ms"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseLinkParams(bad));
  }
}

TEST(ParseScheduledAction, TimeLinkAndAction) {
  auto s = parseScheduledAction("2.5s:b:blackhole");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->at, 2500ms);
  EXPECT_EQ(s->link, "b");
  EXPECT_EQ(s->action, LinkAction::kBlackhole);
  EXPECT_EQ(parseScheduledAction("0:a:lost")->action, LinkAction::kLost);
  EXPECT_EQ(parseScheduledAction("1s:a:restore")->action, LinkAction::kRestore);
  auto pause = parseScheduledAction("3s:a:pause=250ms");
  ASSERT_TRUE(pause) << pause.error().text;
  EXPECT_EQ(pause->action, LinkAction::kPause);
  EXPECT_EQ(pause->duration, 250ms);
  for (const char* bad : {"1s:a", "1s::lost", "x:a:lost", "1s:a:down", "1s:a:lost:extra",
                          "1s:a:pause", "1s:a:pause=0", "1s:a:pause=soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseScheduledAction(bad));
  }
}

TEST(ParseCommandLine, WholeConfigurationIsChecked) {
  using Args = std::vector<std::string_view>;
  auto ok = parseCommandLine(Args{"-to", "127.0.0.1:443", "--link=a,mbit=10", "-link", "b", "-at",
                                  "1s:a:lost", "-report", "100ms"});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->emu.upstream, "127.0.0.1:443");
  ASSERT_EQ(ok->emu.links.size(), 2u);
  EXPECT_EQ(ok->emu.links[1].name, "b");
  ASSERT_EQ(ok->emu.schedule.size(), 1u);
  EXPECT_EQ(ok->report, 100ms);
  EXPECT_TRUE(parseCommandLine(Args{"-h"})->help);
  // Each link needs somewhere to forward: -to, or its own "to".
  EXPECT_TRUE(parseCommandLine(Args{"-link", "a,to=127.0.0.1:1"}));

  const std::pair<const char*, Args> bad[] = {
      {"no link", {"-to", "127.0.0.1:443"}},
      {"nowhere to forward", {"-link", "a"}},
      {"same name twice", {"-to", "x:1", "-link", "a", "-link", "a,mbit=2"}},
      {"unknown link scheduled", {"-to", "x:1", "-link", "a", "-at", "1s:b:lost"}},
      {"zero report period", {"-to", "x:1", "-link", "a", "-report", "0"}},
      {"missing value", {"-to", "x:1", "-link"}},
      {"unknown option", {"-to", "x:1", "-link", "a", "-rate", "1"}},
      {"stray argument", {"-to", "x:1", "-link", "a", "b"}},
  };
  for (const auto& [why, args] : bad) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(parseCommandLine(args));
  }
}

TEST(TokenBucket, PacesToTheRateAfterItsBurst) {
  const SteadyTime t0{};
  TokenBucket b(1'000'000, 10'000, t0);  // 1 MB/s: 1 byte per microsecond
  EXPECT_EQ(b.reserve(10'000, t0), t0);  // the full bucket passes at once
  EXPECT_EQ(b.reserve(1'000, t0), t0 + 1ms);
  EXPECT_EQ(b.reserve(2'000, t0), t0 + 3ms);  // queues behind the earlier debt
  // A caller that comes late (its clock read before the last one's) still queues behind.
  EXPECT_EQ(b.reserve(1'000, t0 + 1ms), t0 + 4ms);
  // Long idle refills only up to the burst.
  SteadyTime t1 = t0 + 1s;
  EXPECT_EQ(b.reserve(10'000, t1), t1);
  EXPECT_EQ(b.reserve(500, t1), t1 + 500us);
}

// 1 MB/s for 10 ms, then 0.25 MB/s for 10 ms, repeating from t0.
RateSchedule fastThenSlow(SteadyTime t0) { return RateSchedule({1e6, 0.25e6}, 10ms, t0); }

TEST(RateSchedule, RateAndBytesFollowTheSegments) {
  const SteadyTime t0 = SteadyTime{} + 1h;
  RateSchedule r = fastThenSlow(t0);
  const std::pair<nanoseconds, double> rates[] = {{-5ms, 1e6},    {0ms, 1e6},     {9ms, 1e6},
                                                  {10ms, 0.25e6}, {19ms, 0.25e6}, {20ms, 1e6},
                                                  {35ms, 0.25e6}};
  for (const auto& [at, want] : rates) {
    SCOPED_TRACE(at.count());
    EXPECT_EQ(r.rateAt(t0 + at), want);
  }
  struct Span {
    nanoseconds from, to;
    double bytes;
  };
  const Span spans[] = {
      {0ms, 10ms, 10'000},         // one fast segment
      {5ms, 15ms, 5'000 + 1'250},  // across a change
      {0ms, 40ms, 2 * 12'500},     // two whole cycles
      {15ms, 15ms, 0},             // nothing
      {-10ms, 0ms, 10'000},        // before the start the first rate holds
  };
  for (const auto& s : spans) {
    SCOPED_TRACE(s.from.count());
    EXPECT_NEAR(r.earned(t0 + s.from, t0 + s.to), s.bytes, 1e-6);
  }
  const std::tuple<nanoseconds, double, nanoseconds> whens[] = {
      {0ms, 5'000, 5ms},                     // inside the fast segment
      {5ms, 5'000 + 1'250, 15ms},            // into the slow one
      {0ms, 12'500, 20ms},                   // exactly one cycle
      {0ms, 100 * 12'500 + 10'000, 2010ms},  // many cycles, skipped whole
      {12ms, 0, 12ms},
  };
  for (const auto& [from, bytes, want] : whens) {
    SCOPED_TRACE(bytes);
    auto got = r.whenEarned(t0 + from, bytes);
    EXPECT_LE(std::chrono::abs(got - (t0 + want)), 1us) << (got - t0).count();
  }
}

TEST(TokenBucket, PacesToAScheduledRate) {
  const SteadyTime t0{};
  TokenBucket b(fastThenSlow(t0), 1'000, t0);
  EXPECT_EQ(b.reserve(1'000, t0), t0);  // the burst
  // 9,000 bytes of debt: 9 ms at the fast rate.
  EXPECT_LE(std::chrono::abs(b.reserve(9'000, t0) - (t0 + 9ms)), 1us);
  // The next 2,000 bytes: 1,000 in the last fast millisecond, 1,000 at the slow rate (4 ms).
  EXPECT_LE(std::chrono::abs(b.reserve(2'000, t0) - (t0 + 14ms)), 1us);
}

TEST(Flap, UpThenDownOnACycle) {
  const Flap f{10s, 3s};
  ASSERT_TRUE(f.active());
  EXPECT_FALSE((Flap{10s, 0s}).active());
  const std::tuple<nanoseconds, bool, nanoseconds> cases[] = {
      {0s, true, 10s},   {9s, true, 10s},  {10s, false, 13s},
      {12s, false, 13s}, {13s, true, 23s}, {25500ms, false, 26s},
  };
  for (const auto& [at, up, next] : cases) {
    SCOPED_TRACE(at.count());
    EXPECT_EQ(f.upAt(at), up);
    EXPECT_EQ(f.nextChange(at), next);
  }
}

TEST(JitteredDelay, WithinBoundsAndInOrder) {
  const SteadyTime t0{};
  JitteredDelay steady(20ms, 0ms, 1);
  EXPECT_EQ(steady.arrival(t0), t0 + 20ms);
  EXPECT_EQ(steady.arrival(t0 + 1ms), t0 + 21ms);

  JitteredDelay jittery(20ms, 5ms, 7);
  SteadyTime last{};
  std::set<nanoseconds> offsets;
  for (int i = 0; i < 1000; ++i) {
    SteadyTime sent = t0 + i * 10ms;  // far apart: each piece's own offset shows
    SteadyTime at = jittery.arrival(sent);
    EXPECT_GE(at - sent, 15ms);
    EXPECT_LE(at - sent, 25ms);
    EXPECT_GE(at, last);
    last = at;
    offsets.insert(at - sent);
  }
  EXPECT_GT(offsets.size(), 100u);  // the delay does vary
  // Pieces sent close together never overtake each other.
  JitteredDelay close(1ms, 5ms, 3);
  last = {};
  for (int i = 0; i < 1000; ++i) {
    SteadyTime at = close.arrival(t0 + i * 10us);
    EXPECT_GE(at, last);
    EXPECT_GE(at, t0 + i * 10us);  // never below no delay
    last = at;
  }
}

TEST(TokenBucket, WithoutRateEverythingPassesAtOnce) {
  const SteadyTime t0{};
  TokenBucket b(0, 0, t0);
  EXPECT_TRUE(b.unlimited());
  EXPECT_EQ(b.reserve(1 << 30, t0 + 5s), t0 + 5s);
}

std::string text(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto st = net::readFull(c, {reinterpret_cast<std::uint8_t*>(s.data()), n});
  return st ? s : "<" + st.error().text + ">";
}

// An upstream server and an emulator with one link to it; connect() gives both ends of one
// forwarded connection.
class EmulatedLinkTest : public ::testing::Test {
 protected:
  void start(std::string params, std::vector<ScheduledAction> schedule = {}) {
    auto l = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text;
    upstream_ = std::move(*l);
    auto s = parseLinkParams(params);
    ASSERT_TRUE(s) << s.error().text;
    EmulatorOptions opts{
        {*s}, upstream_->address(), std::move(schedule), [this](const ScheduledAction& a) {
          std::lock_guard lock(mu_);
          scheduled_.push_back(a.link + " " + std::string(actionName(a.action)));
        }};
    auto e = LinkEmulator::start(std::move(opts));
    ASSERT_TRUE(e) << e.error().text;
    emu_ = std::move(*e);
    link_ = emu_->links().front().get();
  }

  struct Ends {
    std::unique_ptr<net::TcpConn> client, server;
  };
  Ends connect() {
    auto c = net::dialTcp(link_->address());
    EXPECT_TRUE(c);
    auto s = upstream_->accept();
    EXPECT_TRUE(s);
    return {c ? std::move(*c) : nullptr, s ? std::move(*s) : nullptr};
  }

  // The scheduled actions once `n` of them have run (or after a generous wait).
  std::vector<std::string> waitScheduled(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (scheduled_.size() >= n) return scheduled_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu_);
    return scheduled_;
  }

  void control(const std::string& line, const std::string& want) {
    bool quit = false;
    auto out = handleControlLine(*emu_, line, &quit);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], want);
  }

  std::unique_ptr<net::Listener> upstream_;
  std::unique_ptr<LinkEmulator> emu_;
  EmulatedLink* link_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> scheduled_;  // guarded by mu_
};

TEST_F(EmulatedLinkTest, ForwardsByteExactBothWaysWithHalfClose) {
  start("a,mbit=80");
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  std::string up(300'000, '\0'), down(200'000, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + (i >> 11));
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + (i >> 9));
  std::thread writer([&, c = client.get()] {
    EXPECT_TRUE(c->write(asBytes(up)));
    EXPECT_TRUE(c->closeWrite());
  });
  EXPECT_EQ(text(*server, up.size()), up);
  std::uint8_t b;
  EXPECT_EQ(server->read({&b, 1}), 0u);  // the half-close arrived after the bytes
  // The other direction still works.
  ASSERT_TRUE(server->write(asBytes(down)));
  ASSERT_TRUE(server->closeWrite());
  EXPECT_EQ(text(*client, down.size()), down);
  EXPECT_EQ(client->read({&b, 1}), 0u);
  writer.join();
  LinkCounters c = link_->counters();
  EXPECT_EQ(c.up, up.size());
  EXPECT_EQ(c.down, down.size());
  EXPECT_EQ(c.accepted, 1u);
}

TEST_F(EmulatedLinkTest, AddsItsRoundTrip) {
  start("a,rtt=60ms");
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  for (int i = 0; i < 3; ++i) {
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(net::writeString(*client, "p"));
    ASSERT_EQ(text(*server, 1), "p");
    ASSERT_TRUE(net::writeString(*server, "q"));
    ASSERT_EQ(text(*client, 1), "q");
    EXPECT_GE(std::chrono::steady_clock::now() - t, 60ms);
  }
}

TEST_F(EmulatedLinkTest, BlackholeHoldsBytesOnOpenConnectionsUntilRestored) {
  start("a");
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  control("blackhole a", "ok blackhole a");
  EXPECT_EQ(link_->state(), LinkState::kBlackholed);
  ASSERT_TRUE(net::writeString(*client, "held"));
  server->setReadDeadline(net::deadlineIn(300ms));
  std::uint8_t b[8];
  auto r = server->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().text;
  // A new connection is taken but carries nothing either.
  auto [c2, s2] = connect();
  ASSERT_TRUE(c2 && s2);
  EXPECT_EQ(link_->counters().conns, 2);

  control("restore a", "ok restore a");
  server->setReadDeadline(net::kNoDeadline);
  EXPECT_EQ(text(*server, 4), "held");
  ASSERT_TRUE(net::writeString(*s2, "back"));
  EXPECT_EQ(text(*c2, 4), "back");
}

TEST_F(EmulatedLinkTest, LostClosesEveryConnectionAndRefusesNewOnesUntilRestored) {
  start("a");
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  control("lost a", "ok lost a");
  std::uint8_t b[8];
  auto r = client->read(b);  // end of stream or a reset, never data
  EXPECT_TRUE(!r || *r == 0);
  r = server->read(b);
  EXPECT_TRUE(!r || *r == 0);

  auto refused = net::dialTcp(link_->address());  // the listener stays, the link answers nothing
  ASSERT_TRUE(refused);
  r = (*refused)->read(b);
  EXPECT_TRUE(!r || *r == 0);
  for (int i = 0; i < 1000 && link_->counters().conns > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link_->counters().conns, 0);

  control("restore a", "ok restore a");
  auto [c2, s2] = connect();
  ASSERT_TRUE(c2 && s2);
  ASSERT_TRUE(net::writeString(*c2, "again"));
  EXPECT_EQ(text(*s2, 5), "again");
}

TEST_F(EmulatedLinkTest, ScheduledActionsRunInTimeOrderNotBeforeTheirTime) {
  start("a", {{100ms, "a", LinkAction::kBlackhole}, {50ms, "a", LinkAction::kLost}});
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu_);
      if (scheduled_.size() == 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - emu_->started(), 100ms);
  EXPECT_EQ(link_->state(), LinkState::kBlackholed);
  std::lock_guard lock(mu_);
  EXPECT_EQ(scheduled_, (std::vector<std::string>{"a lost", "a blackhole"}));
}

TEST_F(EmulatedLinkTest, PauseHoldsBytesThenResumesByItself) {
  start("a");
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  auto before = std::chrono::steady_clock::now();
  control("pause a 300ms", "ok pause a");
  ASSERT_TRUE(net::writeString(*client, "late"));
  EXPECT_EQ(text(*server, 4), "late");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(link_->state(), LinkState::kUp);

  // A long pause ends early on "restore"; meanwhile the link reports it.
  control("pause a 60s", "ok pause a");
  EXPECT_EQ(link_->state(), LinkState::kPaused);
  ASSERT_TRUE(net::writeString(*server, "back"));
  control("restore a", "ok restore a");
  EXPECT_EQ(text(*client, 4), "back");
}

TEST_F(EmulatedLinkTest, FlappingLinkIsLostAndRestoredOnItsCycle) {
  start("a,flap=1s/200ms");  // room for connect() before the first loss
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(net::writeString(*client, "up"));
  EXPECT_EQ(text(*server, 2), "up");
  EXPECT_EQ(waitScheduled(3), (std::vector<std::string>{"a lost", "a restore", "a lost"}));
  EXPECT_GE(std::chrono::steady_clock::now() - emu_->started(), 2200ms);
  // The first loss closed the connection it carried.
  std::uint8_t b[8];
  auto r = client->read(b);
  EXPECT_TRUE(!r || *r == 0);
}

// A stuttering link stops forwarding for its down time on each cycle and resumes by itself;
// its connection stays open throughout (a fading radio, not a lost link).
TEST_F(EmulatedLinkTest, StutteringLinkPausesOnItsCycleAndKeepsItsConnections) {
  start("a,stutter=1s/300ms");
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(waitScheduled(1), (std::vector<std::string>{"a pause"}));
  const auto pauseEnds = emu_->started() + 1300ms;
  ASSERT_TRUE(net::writeString(*client, "held"));
  EXPECT_EQ(text(*server, 4), "held");
  // Held until the pause ended (the pause began at 1 s; the write came after it).
  EXPECT_GE(std::chrono::steady_clock::now(), pauseEnds);
  EXPECT_EQ(waitScheduled(2), (std::vector<std::string>{"a pause", "a pause"}));
  EXPECT_GE(std::chrono::steady_clock::now() - emu_->started(), 2300ms);
}

TEST_F(EmulatedLinkTest, ControlLinesAnswerErrorsAndStats) {
  start("a");
  const std::pair<const char*, const char*> cases[] = {
      {"blackhole b", "error unknown link b"},
      {"restore", "error restore needs a link name"},
      {"reboot a", "error unknown action \"reboot\" (lost, blackhole, restore, pause)"},
      {"pause a", "error pause needs a link name and a duration above 0 (pause a 300ms)"},
      {"pause a soon", "error pause needs a link name and a duration above 0 (pause a 300ms)"},
      {"pause b 1s", "error unknown link b"},
      {"  lost a  ", "ok lost a"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    control(line, want);
  }
  bool quit = false;
  EXPECT_TRUE(handleControlLine(*emu_, "", &quit).empty());
  EXPECT_EQ(handleControlLine(*emu_, "stats", &quit),
            (std::vector<std::string>{"stats a down=0 up=0 conns=0 accepted=0", "ok stats"}));
  EXPECT_EQ(reportLines(*emu_, emu_->started() + 1500ms),
            (std::vector<std::string>{"report 1500 a 0 0"}));
  EXPECT_FALSE(quit);
  handleControlLine(*emu_, "quit", &quit);
  EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace lumacord::linkemu
