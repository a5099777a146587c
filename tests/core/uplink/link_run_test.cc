// The dial loop against the in-memory relay, its back-off stepped on a manual clock.
#include "core/uplink/link_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/uplink/fake_relay.h"
#include "net/mem_pipe.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeRelay;

// Records how long each sleep was asked to last, then sleeps on the manual clock.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(ManualClock& inner) : inner_(inner) {}
  SteadyTime now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wallNow() const override { return inner_.wallNow(); }
  bool sleepUntil(SteadyTime t, const Event* stop) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(t - inner_.now());
    }
    return inner_.sleepUntil(t, stop);
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  ManualClock& inner_;
  mutable std::mutex mu_;
  std::vector<Duration> sleeps_;  // guarded by mu_
};

LinkInfo link(const std::string& name) { return {name, "LAN-Kabel", "10.0.0.2", 4, false}; }

// One dial loop of a run on its own task; stops the run and waits for the loop when done.
class DialLoopTest : public ::testing::Test {
 protected:
  ~DialLoopTest() override {
    run_.stop();
    if (loop_.joinable()) loop_.join();
    sess_->Close();
  }

  void startLoop(ServerCfg server = FakeRelay::server(), int index = 0) {
    loop_ = std::thread([this, server, index] {
      dialLoop(run_, server, index, {relay_.dialer(), sess_, &clock_});
    });
  }
  // Moves time on by the last asked-for sleep.
  void endSleep() { manual_.advance(clock_.sleeps().back()); }

  FakeRelay relay_;  // outlives the loop
  ManualClock manual_;
  RecordingClock clock_{manual_};
  std::shared_ptr<mux::Session> sess_ = mux::Session::NewSession(true, mux::SessionId{1, 2, 3});
  LinkRun run_{link("en0"), "identity"};
  std::thread loop_;
};

// Back-off 1, 2, 4, 8, 16, 16 s while the server is unreachable; a tunnel coming up clears the
// status; a tunnel that ends is dialled again at once; the next failure waits 1 s again.
TEST_F(DialLoopTest, BackoffSeriesAndRecovery) {
  relay_.setDown(true);
  startLoop();
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(manual_.waitForSleepCalls(i));
    EXPECT_EQ(run_.status().errMsg, kUnreachableText);
    if (i < 6) endSleep();
  }
  using S = Clock::Duration;
  EXPECT_EQ(clock_.sleeps(), (std::vector<S>{1s, 2s, 4s, 8s, 16s, 16s}));
  EXPECT_EQ(relay_.dials(), 6);

  relay_.setDown(false);
  endSleep();
  ASSERT_TRUE(eventually([&] { return run_.status().up == 1 && relay_.liveTunnels() == 1; }));
  EXPECT_EQ(run_.status().errMsg, "");
  EXPECT_EQ(relay_.names(), std::vector<std::string>{"en0#0"});

  relay_.killTunnels();  // the tunnel ends: redialled without a pause
  ASSERT_TRUE(eventually([&] { return relay_.names().size() == 2 && relay_.liveTunnels() == 1; }));
  EXPECT_EQ(clock_.sleeps().size(), 6u);

  relay_.setDown(true);
  relay_.killTunnels();
  ASSERT_TRUE(manual_.waitForSleepCalls(7));
  EXPECT_EQ(clock_.sleeps().back(), S(1s));
  EXPECT_EQ(run_.status().up, 0);
  EXPECT_EQ(run_.status().errMsg, kUnreachableText);

  run_.stop();  // ends the back-off wait
  loop_.join();
}

TEST_F(DialLoopTest, RejectedKeyShowsItsOwnText) {
  auto server = FakeRelay::server();
  server.key = std::string(64, '1');
  startLoop(server);
  ASSERT_TRUE(manual_.waitForSleepCalls(1));
  EXPECT_EQ(run_.status().errMsg, kKeyRejectedText);
  EXPECT_TRUE(relay_.names().empty());
}

TEST_F(DialLoopTest, UndecodableKeyEndsTheLoopBeforeDialling) {
  auto server = FakeRelay::server();
  server.key = "zz";
  dialLoop(run_, server, 0, {relay_.dialer(), sess_, &clock_});
  EXPECT_EQ(relay_.dials(), 0);
  EXPECT_EQ(run_.status().errMsg, "");
}

// A stop while the tunnel is up kills it; the loop ends.
TEST_F(DialLoopTest, StopKillsTheTunnel) {
  startLoop(FakeRelay::server(), 1);
  ASSERT_TRUE(eventually([&] { return relay_.liveTunnels() == 1; }));
  EXPECT_EQ(relay_.names(), std::vector<std::string>{"en0#1"});
  run_.stop();
  loop_.join();
  EXPECT_EQ(sess_->TunnelCount(), 0);
  EXPECT_EQ(run_.status().up, 0);
  EXPECT_TRUE(eventually([&] { return relay_.liveTunnels() == 0; }));
}

// The server answers "fresh" (it holds nothing of this session): streams the core still holds
// are reset before the tunnel joins. Answered "joined", they carry on.
TEST_F(DialLoopTest, FreshAnswerResetsHeldStreams) {
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh" : "joined");
    FakeRelay relay;
    relay.forceFresh(fresh);
    auto sess = mux::Session::NewSession(true, mux::SessionId{9});
    auto [local, app] = net::memPipe();
    ASSERT_TRUE(sess->OpenStream("origin.test:80", std::move(local)));
    LinkRun run(link("en5"), "identity");
    std::thread loop([&] {
      dialLoop(run, FakeRelay::server(), 0, {relay.dialer(), sess, &clock_});
    });
    ASSERT_TRUE(eventually([&] { return run.status().up == 1; }));
    if (fresh) {
      EXPECT_EQ(sess->StreamCount(), 0);
      EXPECT_TRUE(relay.targets().empty());
    } else {
      ASSERT_TRUE(eventually([&] { return relay.targets().size() == 1; }));
      EXPECT_EQ(sess->StreamCount(), 1);
    }
    run.stop();
    loop.join();
    sess->Close();
  }
}

}  // namespace
}  // namespace lumacord::core
