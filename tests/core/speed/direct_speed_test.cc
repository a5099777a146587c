// The direct test against a fake of the speed-test service on loopback: a normal, a slow and
// an unavailable service, a refused port and connections closed without an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/speed/direct_test.h"
#include "core/speed/speed_fixture.h"
#include "fakes/speedtest_fake.h"
#include "net/tcp.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::SpeedTestFake;
using testing::CapturedEvents;
using Mode = SpeedTestFake::Mode;

constexpr auto kPhase = 1500ms;

// The phases shortened to 1.5 s; requests so large that each worker sends one per phase
// unless it is refused.
DirectOptions fastOptions(std::string origin, std::string caFile) {
  DirectOptions o;
  o.service = {std::move(origin), std::move(caFile)};
  o.phase.timing = {.step = 50ms, .warmUp = 400ms, .markMinAge = 50ms, .full = kPhase};
  o.downloadBytes = std::uint64_t(1) << 40;
  o.uploadBytes = std::uint64_t(1) << 40;
  return o;
}

const std::vector<LinkInfo> kUnbound = directEntries(true, {});

int countRequests(const SpeedTestFake& fake, std::string_view prefix) {
  int n = 0;
  for (const auto& r : fake.requests()) n += r.target.starts_with(prefix);
  return n;
}

TEST(DirectEntriesTest, UnboundEntryInTestModeOrWithoutLinks) {
  const std::vector<LinkInfo> two{{"en0", "WLAN", "10.0.0.2", 4, false},
                                  {"en5", "LAN-Kabel", "10.0.1.2", 7, false}};
  const LinkInfo unbound{"", "Standard", "", 0, false};
  EXPECT_EQ(directEntries(false, two), two);
  EXPECT_EQ(directEntries(true, two), std::vector<LinkInfo>{unbound});
  EXPECT_EQ(directEntries(false, {}), std::vector<LinkInfo>{unbound});
}

TEST(PingAddressTest, HostAndPortOfTheBaseUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  for (const auto& c :
       {Case{"https://speed.cloudflare.com", "speed.cloudflare.com:443"},
        Case{"https://127.0.0.1:8443/base/", "127.0.0.1:8443"},
        Case{"https://[::1]:9000", "[::1]:9000"}, Case{"http://speed.example", "speed.example:80"},
        Case{"no url at all", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pingAddress(c.url), c.want);
  }
}

struct ServiceCase {
  std::string name;
  Mode mode;
  bool refused;   // nothing listens at the service's port
  bool measures;  // down above 0; up too, unless the service refuses at once
  bool pings;     // ping above 0
  // Requests per path. A worker retries a 503 download after 1 s; an upload cut off by the
  // 503 may also end without an answer, which is retried after 300 ms.
  int maxDownloads, maxUploads;
};

class DirectServiceTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(DirectServiceTest, Result) {
  const ServiceCase& c = GetParam();
  SpeedTestFake fake({.mode = c.mode, .bytesPerSecond = 1 << 20});
  CapturedEvents events;
  auto start = std::chrono::steady_clock::now();
  TestResult r = directTest(
      kUnbound,
      fastOptions(c.refused ? SpeedTestFake::refusedOrigin() : fake.origin(), fake.caFile()),
      events.writer());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2 * kPhase + 2s);

  EXPECT_FALSE(r.bonded);
  EXPECT_FALSE(r.links);  // the unbound entry names no link
  EXPECT_EQ(r.down > 0, c.measures) << r.down;
  // An upload counts the bytes the transfer took, also when the service answers 503 without
  // reading them; only a service that cannot be reached gives 0.
  if (c.mode != Mode::kUnavailable) {
    EXPECT_EQ(r.up > 0, c.measures) << r.up;
  }
  EXPECT_EQ(r.ping > 0, c.pings) << r.ping;
  EXPECT_LE(countRequests(fake, "/__down"), c.maxDownloads);
  EXPECT_LE(countRequests(fake, "/__up"), c.maxUploads);
  if (c.mode == Mode::kSlow) {
    // Three connections held to 1 MiB/s each: never more (warm-up bytes counted, or bytes for
    // bits), and not a unit off below (a client slowed by a busy machine takes less).
    EXPECT_LE(r.down, 3 * 8.388608 * 1.35);
    EXPECT_GE(r.down, 3 * 8.388608 * 0.15);
  }
  if (c.mode == Mode::kUnavailable) {
    EXPECT_GE(countRequests(fake, "/__down"), 3);  // every worker tried at least once
  }

  ASSERT_FALSE(events.lines().empty());
  EXPECT_EQ(events.lines().front(), "{\"ev\":\"speed\",\"mbps\":0,\"pct\":0,\"phase\":\"ping\"}\n");
  for (std::string phase : {"down", "up"}) {
    SCOPED_TRACE(phase);
    auto series = events.progress(phase, 10);
    ASSERT_FALSE(series.empty());
    EXPECT_EQ(series.back()["pct"], 1);
    EXPECT_LT(series[series.size() - 2]["pct"].get<double>(), 1);  // the phase ends at 1
    if (phase == "down" || c.mode != Mode::kUnavailable) {
      EXPECT_EQ(series.back()["mbps"].get<double>() > 0, c.measures);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DirectServiceTest,
    ::testing::Values(ServiceCase{"Normal", Mode::kNormal, false, true, true, 3, 3},
                      ServiceCase{"Slow", Mode::kSlow, false, true, true, 3, 3},
                      ServiceCase{"Unavailable", Mode::kUnavailable, false, false, true, 6, 18},
                      ServiceCase{"Refused", Mode::kNormal, true, false, false, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(DirectDataUseTest, WhatTheServiceServedAndReceived) {
  // Held to 4 MiB/s per connection, the service has little more in flight than its last
  // 64 KiB chunk when a transfer ends.
  SpeedTestFake fake({.mode = Mode::kSlow, .bytesPerSecond = 4 << 20});
  CapturedEvents events;
  auto opts = fastOptions(fake.origin(), fake.caFile());
  TestResult r = directTest(kUnbound, opts, events.writer());
  ASSERT_TRUE(r.used);
  const auto served = static_cast<double>(fake.bytesSent());
  const auto received = static_cast<double>(fake.bytesReceived());
  ASSERT_GT(served, 1e6);
  ASSERT_GT(received, 1e6);
  // Its bodies, the answers' heads (a few hundred bytes each) and at most a chunk per
  // connection that the service wrote as the transfer ended.
  EXPECT_NEAR(static_cast<double>(r.used->down), served, 3 * 65536 + 4096);
  // Sent is at least what arrived; what the sockets still held at the end is sent too.
  EXPECT_GE(static_cast<double>(r.used->up), received);
  EXPECT_LE(static_cast<double>(r.used->up), received + 3 * (16 << 20));
  EXPECT_FALSE(r.links);  // the unbound entry names no link: the total only
}

TEST(DirectDataUseTest, UnreachableServiceMovesNothing) {
  CapturedEvents events;
  TestResult r =
      directTest(kUnbound, fastOptions(SpeedTestFake::refusedOrigin(), ""), events.writer());
  EXPECT_EQ(r.used, DataUse{});
}

TEST(DirectRequestsTest, PathsSizesAndUserAgent) {
  SpeedTestFake fake;
  CapturedEvents events;
  auto opts = fastOptions(fake.origin(), fake.caFile());
  opts.downloadBytes = 50'000'000;
  opts.uploadBytes = 1 << 20;  // small enough to be done within a phase on a busy machine
  (void)directTest(kUnbound, opts, events.writer());
  ASSERT_FALSE(fake.requests().empty());
  for (const auto& r : fake.requests()) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.header("user-agent"), "Lumacord/1.0.0");
    if (r.method == "GET") {
      EXPECT_EQ(r.target, "/__down?bytes=50000000");
    } else {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/__up");
      EXPECT_EQ(r.header("content-length"), "1048576");
    }
  }
  // Uploads finish their 1 MiB within the phase: the workers come back for more.
  EXPECT_GT(countRequests(fake, "/__up"), 3);
}

// A service that accepts connections and closes them without a word: no response. Notes when
// each connection arrived.
class SilentService {
 public:
  SilentService() : listener_(std::move(*net::Listener::listen("127.0.0.1:0"))) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) {
          if (c.error().is(ErrorKind::kClosed)) return;
          continue;
        }
        std::lock_guard lock(mu_);
        arrivals_.push_back(std::chrono::steady_clock::now());
        (*c)->close();
      }
    });
  }
  ~SilentService() {
    listener_->close();
    thread_.join();
  }
  std::string origin() const { return "https://" + listener_->address(); }
  std::vector<SteadyTime> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  mutable std::mutex mu_;
  std::vector<SteadyTime> arrivals_;  // guarded by mu_
  std::thread thread_;
};

TEST(DirectRetryTest, NoResponseIsRetriedAfter300Milliseconds) {
  SilentService service;
  CapturedEvents events;
  auto opts = fastOptions(service.origin(), "");
  opts.phase.workersPerEntry = 1;  // one worker at a time: the gaps are its retries
  // Taken for a bad status, a failure would end its phase's tries: the wait outlasts it.
  opts.badStatusWait = std::chrono::hours(1);
  TestResult r = directTest(kUnbound, opts, events.writer());
  EXPECT_GT(r.ping, 0);  // the connects of the ping succeed
  EXPECT_EQ(r.down, 0);
  EXPECT_EQ(r.up, 0);
  auto at = service.arrivals();
  // The three ping connects, each phase's first try, and a try again within a phase.
  ASSERT_GE(at.size(), 3u + 3u);
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t i = 4; i < at.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
  }
  std::sort(gaps.begin(), gaps.end());
  // Within a phase a try follows the last one's failure after 300 ms; only where the upload
  // phase takes over from the download phase may two come closer.
  EXPECT_GE(gaps[1], 290ms);
}

TEST(SpeedClientTest, AtMostMaxConnectionsAtATime) {
  SpeedTestFake fake({.mode = Mode::kSlow, .bytesPerSecond = 256 << 10});
  SpeedClient client(SpeedClientOptions{{fake.origin(), fake.caFile()}, std::nullopt, 6000ms, 2});
  Event stop;
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> transfers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i) {
    transfers.emplace_back([&] {
      ok += client.download(64 << 10, stop, [&](std::uint64_t n) { bytes += n; }) == 200;
    });
  }
  for (auto& t : transfers) t.join();
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(bytes, 5u * (64 << 10));
  EXPECT_EQ(fake.maxConcurrent(), 2);
}

TEST(SpeedClientTest, StopEndsAStalledTransfer) {
  // 16 KiB arrive at once, then the service stalls for hours.
  SpeedTestFake fake({.mode = Mode::kSlow, .bytesPerSecond = 1});
  SpeedClient client(SpeedClientOptions{{fake.origin(), fake.caFile()}});
  Event stop;
  std::atomic<std::uint64_t> bytes{0};
  long status = -1;
  std::thread t([&] { status = client.download(1 << 20, stop, [&](auto n) { bytes += n; }); });
  for (int i = 0; i < 2000 && bytes == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bytes, 16u << 10);
  auto stopAt = std::chrono::steady_clock::now();
  stop.fire();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  EXPECT_EQ(status, 200);
}

TEST(SpeedClientTest, UntrustedCertificateIsNoResponse) {
  SpeedTestFake fake;
  SpeedClient client(SpeedClientOptions{{fake.origin(), ""}});  // the test CA is not trusted
  Event stop;
  std::uint64_t bytes = 0;
  EXPECT_EQ(client.download(1000, stop, [&](auto n) { bytes += n; }), 0);
  EXPECT_EQ(bytes, 0u);
}

}  // namespace
}  // namespace lumacord::core
