// Faults on the bonded path, with lumacord-core, lumacord-server and the link emulator as
// real programs in one network namespace: streams through the core's proxy stay byte-exact
// while tunnels are killed at random and while a link is lost mid-transfer; a relay that is
// killed and restarted costs the open streams (they are reset), and the core comes back by
// itself; a blackholed link holds a stream for a bounded time only, and a reset is not lost
// with the tunnel that carried it. Every transfer is checked by SHA-256; every wait is bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "e2e/bonded_rig.h"
#include "e2e/bulk_origin.h"
#include "e2e/netns.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1 << 20;
const std::vector<std::string> kThreeLinks = {"a,mbit=40,rtt=20ms", "b,mbit=20,rtt=50ms",
                                              "c,mbit=10,rtt=100ms"};

// Polls pred every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FaultE2E : public ::testing::Test {
 protected:
  void SetUp() override { LUMACORD_REQUIRE_RIG(); }
  void TearDown() override { endRig(); }

  // The core, after all the faults, still ends cleanly at the end of its input (under the
  // sanitizers: without a leak or an error report).
  void endRig() {
    if (rig_) {
      EXPECT_EQ(rig_->core().stop(), 0) << rig_->core().errorOutput();
    }
    rig_.reset();
    origin_.reset();
  }

  void startRig(BondedRigOptions opts) {
    rig_ = BondedRig::start(std::move(opts));
    ASSERT_TRUE(rig_);
    InNetnsOf in(rig_->nsPid());
    ASSERT_TRUE(in.ok());
    origin_ = std::make_unique<BulkOrigin>();
  }

  // Runs fn on a thread of its own inside the rig's namespace.
  std::thread inRig(std::function<void()> fn) {
    return std::thread([pid = rig_->nsPid(), fn = std::move(fn)] {
      InNetnsOf in(pid);
      ASSERT_TRUE(in.ok());
      fn();
    });
  }

  // A download (seed odd) or upload (seed even) of n bytes through the proxy, bonded.
  TransferResult transfer(std::uint64_t n, std::uint64_t seed,
                          std::atomic<std::uint64_t>* progress = nullptr) {
    auto c = connectVia(rig_->proxy(), origin_->address());
    if (!c) return {.error = "proxy: " + c.error().text};
    TransferOptions opts{.limit = 90s, .progress = progress};
    return seed % 2 ? download(**c, n, seed, opts) : upload(**c, n, seed, opts);
  }

  // Waits for a "stats" event for which pred holds; the last one seen otherwise.
  json waitStats(const std::function<bool(const json&)>& pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = rig_->core().waitEvent("stats", 2s);
      if (!ev) continue;
      last = *ev;
      if (pred(last)) break;
    }
    return last;
  }

  // No stream left open and every tunnel up again. The core's automatic speed test (about
  // 10 s after start and again after the set of links changed, some 21 s long) holds streams
  // of its own while it runs: the bound leaves room for one to end.
  void expectIdleAndWhole() {
    json stats = waitStats(
        [&](const json& s) { return s["streams"] == 0 && s["tunnels"] == rig_->expectedTunnels(); },
        40s);
    EXPECT_EQ(stats["streams"], 0) << stats.dump();
    EXPECT_EQ(stats["tunnels"], rig_->expectedTunnels()) << stats.dump();
  }

  std::unique_ptr<BondedRig> rig_;
  std::unique_ptr<BulkOrigin> origin_;
};

TEST_F(FaultE2E, ManyStreamsStayExactWhileTunnelsAreKilledAtRandom) {
  startRig({.links = {"a,mbit=80,rtt=10ms", "b,mbit=40,rtt=30ms", "c,mbit=20,rtt=60ms"}});
  constexpr int kStreams = 16;
  constexpr std::uint64_t kBytes = 2 * kMiB;
  std::atomic<int> running{kStreams};
  std::vector<TransferResult> results(kStreams);
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(inRig([&, i] {
      results[i] = transfer(kBytes, 100 + i);  // half of them download, half upload
      --running;
    }));
  }
  // One link at a time is lost for a moment, which kills its tunnels with whatever they
  // carry; the seed is fixed so that a failure can be replayed.
  std::mt19937 rng(15);
  const char* names[] = {"a", "b", "c"};
  int kills = 0;
  while (running > 0 && kills < 40) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 250));
    std::string link = names[rng() % 3];
    // A failed command is recorded; the streams still end by their own time limit.
    if (!rig_->emu().command("lost " + link)) break;
    ++kills;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
    if (!rig_->emu().command("restore " + link)) break;
  }
  for (auto& t : streams) t.join();
  EXPECT_GE(kills, 3);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_TRUE(results[i].exact) << results[i].error;
  }
  expectIdleAndWhole();
}

TEST_F(FaultE2E, LinkLostDuringATransferCostsNoByte) {
  struct Case {
    const char* name;
    std::uint64_t seed;  // odd: download, even: upload
  };
  for (const Case& c : {Case{"download", 1}, Case{"upload", 2}}) {
    SCOPED_TRACE(c.name);
    startRig({.links = kThreeLinks});
    constexpr std::uint64_t kBytes = 12 * kMiB;
    const bool down = c.seed % 2 == 1;
    TransferResult r;
    std::thread t = inRig([&] { r = transfer(kBytes, c.seed); });
    // The fastest link goes once a third of the bytes have crossed the links (the client's
    // own count would include what waits in buffers).
    auto crossed = [&](std::map<std::string, LinkBytes> s) {
      std::uint64_t sum = 0;
      for (const auto& [name, b] : s) sum += down ? b.down : b.up;
      return sum;
    };
    std::map<std::string, LinkBytes> before;
    for (int i = 0; i < 1500; ++i) {
      before = rig_->emu().stats();
      if (crossed(before) >= kBytes / 3) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(rig_->emu().command("lost a"));
    t.join();
    EXPECT_TRUE(r.exact) << r.error;
    // The lost link had carried its share in that direction before it went.
    EXPECT_GT(down ? before["a"].down : before["a"].up, kMiB);
    // Its tunnels stay down while it is lost and come back once it is restored.
    EXPECT_EQ(rig_->emu().stats()["a"].conns, 0);
    ASSERT_TRUE(rig_->emu().command("restore a"));
    expectIdleAndWhole();
    endRig();
  }
}

// Faults of links that stay open but carry nothing. Both cases start when the session is
// idle, so that every tunnel writer of the core waits for work and the first tunnel (link a,
// the shortest round trip, so the first up) is the first in line for the session's control
// frames: exactly the tunnel the fault silences.
TEST_F(FaultE2E, SilentLinksHoldAStreamOnlyBriefly) {
  enum class Probe {
    // A download whose reader stops until the sender has used its whole stream window and
    // starts again right after the fault: the sender waits for window announcements. Bound:
    // the longest time without a byte once the reader is back.
    kPausedDownload,
    // A held connection that the client aborts (a reset, no end of stream) right after the
    // fault; the fault's later commands end the tunnels that carried the core's reset.
    // Bound: the time until the origin's connection ends, from the last command on.
    kAbortedHold,
  };
  struct Case {
    const char* name;
    Probe probe;
    std::vector<std::string> fault;  // emulator commands at the fault
    std::vector<std::string> after;  // 300 ms after the probe's reaction to the fault
    std::chrono::milliseconds bound;
  };
  const std::vector<Case> cases = {
      {"blackholed link while the reader resumes",
       Probe::kPausedDownload,
       {"blackhole a"},
       {},
       4000ms},
      {"the tunnels that carried a reset die",
       Probe::kAbortedHold,
       {"blackhole a", "blackhole b"},
       {"lost a", "lost b", "restore a", "restore b"},
       15000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRig({.links = {"a,rtt=10ms", "b,rtt=60ms"}});
    auto commands = [&](const std::vector<std::string>& list) {
      for (const auto& cmd : list) EXPECT_TRUE(rig_->emu().command(cmd)) << cmd;
    };
    std::chrono::nanoseconds took{0};
    bool ok = false;
    std::string why;
    inRig([&] {
      auto conn = connectVia(rig_->proxy(), origin_->address());
      ASSERT_TRUE(conn) << conn.error().text;
      net::TcpConn& cl = **conn;
      cl.setDeadline(std::chrono::steady_clock::now() + 60s);
      if (c.probe == Probe::kPausedDownload) {
        constexpr std::uint64_t kBytes = 24 * kMiB, kSeed = 7;
        ASSERT_TRUE(net::writeString(cl, "get " + std::to_string(kBytes) + " 7\n"));
        Sha256 h;
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t got = 0;
        auto readSome = [&]() -> bool {
          auto r = cl.read(buf);
          if (!r || *r == 0) {
            why = r ? "end of stream after " + std::to_string(got) : r.error().text;
            return false;
          }
          h.update({buf.data(), *r});
          got += *r;
          return true;
        };
        while (got < 2 * kMiB) {
          if (!readSome()) return;
        }
        // Long enough for the sender to fill the stream window and the buffers behind it.
        std::this_thread::sleep_for(2s);
        commands(c.fault);
        std::chrono::nanoseconds longest{0};
        auto last = std::chrono::steady_clock::now();
        while (got < kBytes) {
          if (!readSome()) return;
          auto now = std::chrono::steady_clock::now();
          longest = std::max(longest, now - last);
          last = now;
        }
        took = longest;
        ok = h.hex() == patternHash(kBytes, kSeed);
        if (!ok) why = "the bytes differ";
      } else {
        ASSERT_TRUE(net::writeString(cl, "hold\n"));
        ASSERT_TRUE(eventually([&] { return origin_->openConnections() == 1; }, 10s));
        commands(c.fault);
        {
          // Linger 0: closing sends a reset instead of an end of stream.
          auto use = cl.socket().use();
          linger off{1, 0};
          ASSERT_EQ(setsockopt(use.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off), 0);
        }
        cl.close();
        std::this_thread::sleep_for(300ms);
        commands(c.after);
        auto start = std::chrono::steady_clock::now();
        ok = eventually([&] { return origin_->openConnections() == 0; }, 30s);
        took = std::chrono::steady_clock::now() - start;
        if (!ok) why = "the origin's connection stayed open";
      }
    }).join();
    EXPECT_TRUE(ok) << why;
    EXPECT_LE(took, c.bound);
    std::printf("%s: %.2f s (bound %.1f s)\n", c.name, std::chrono::duration<double>(took).count(),
                std::chrono::duration<double>(c.bound).count());
    // Every link back and the core whole again.
    for (const char* link : {"a", "b"})
      EXPECT_TRUE(rig_->emu().command(std::string("restore ") + link));
    EXPECT_TRUE(rig_->waitTunnels(rig_->expectedTunnels(), 30s)) << rig_->relay().errorOutput();
    endRig();
  }
}

TEST_F(FaultE2E, RelayKilledAndRestartedResetsStreamsAndTheCoreComesBack) {
  startRig({.links = {"a,rtt=10ms", "b,rtt=20ms"}});
  // Three idle streams and one download that cannot finish before the relay dies.
  constexpr int kHeld = 3;
  std::atomic<int> holding{0}, ended{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kHeld; ++i) {
    clients.push_back(inRig([&] {
      auto c = connectVia(rig_->proxy(), origin_->address());
      ASSERT_TRUE(c) << c.error().text;
      ASSERT_TRUE(net::writeString(**c, "hold\n"));
      ++holding;
      (*c)->setReadDeadline(net::deadlineIn(60s));
      std::uint8_t b[16];
      auto r = (*c)->read(b);
      // The reset closes the connection: end of stream or an error, never the deadline.
      if (r ? *r == 0 : !r.error().is(ErrorKind::kTimeout)) ++ended;
    }));
  }
  std::atomic<std::uint64_t> progress{0};
  TransferResult cut;
  clients.push_back(inRig([&] {
    auto c = connectVia(rig_->proxy(), origin_->address());
    ASSERT_TRUE(c) << c.error().text;
    // Paced by its reader: the download stays open until the reset ends it.
    cut = download(**c, std::uint64_t{1} << 40, 3, {.limit = 60s, .progress = &progress});
  }));
  for (int i = 0; i < 2000 && (holding < kHeld || progress < kMiB); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(holding, kHeld);
  // At least ours: an automatic speed test may hold streams of its own.
  json busy = waitStats([](const json& s) { return s["streams"] >= kHeld + 1; }, 20s);
  EXPECT_GE(busy["streams"], kHeld + 1) << busy.dump();

  const bool restarted = rig_->restartRelay();
  EXPECT_TRUE(restarted);
  if (!restarted) rig_->core().stop();  // ends the clients' connections too
  for (auto& t : clients) t.join();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(ended, kHeld);
  EXPECT_FALSE(cut.complete);
  EXPECT_GT(cut.bytes, kMiB);
  // The restarted relay did not know the session: the core reset its streams and redialled.
  EXPECT_TRUE(rig_->waitTunnels(rig_->expectedTunnels(), 30s)) << rig_->relay().errorOutput();
  expectIdleAndWhole();
  // And carries new streams again.
  TransferResult fresh;
  inRig([&] { fresh = transfer(4 * kMiB, 5); }).join();
  EXPECT_TRUE(fresh.exact) << fresh.error;
}

}  // namespace
}  // namespace lumacord::testing
