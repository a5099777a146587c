// The app (lumacord): how long an event of the core takes to reach a page, and how much
// memory the app holds.
//
// Latency: lines written into a child process (cat, standing in for the core's output) pass
// the app's own path: the child's reader, the event hub and the server's event stream over
// HTTP on loopback to a reading client, timed from the write to the arrival. Memory: the
// real lumacord program with the real core in test mode (in a network namespace of its own),
// its resident size idle, and with 8 pages connected after 3,000 state events (the core's
// answers to a burst of "state" commands), and its peak.
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_EVENTS (latency
// samples, default 2000).
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/bench_util.h"
#include "e2e/app_process.h"
#include "e2e/netns.h"
#include "e2e/temp_dir.h"
#include "frontend/app_server.h"
#include "frontend/core_child.h"
#include "frontend/event_hub.h"
#include "frontend/one_time_codes.h"
#include "util/clock.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::vector<double> forwardingLatencies(int samples) {
  frontend::EventHub hub;
  const std::string token = "00112233445566778899aabbccddeeff";
  frontend::OneTimeCodes codes(systemClock());
  auto server = frontend::AppServer::start({.token = token, .hub = &hub, .codes = &codes});
  if (!server) die(server.error().text);
  frontend::CoreChild::Options co;
  co.argv = {"/bin/cat"};
  co.onLine = [&](std::string_view l) { hub.publish(l); };
  auto child = frontend::CoreChild::start(std::move(co));
  if (!child) die(child.error().text);

  std::vector<double> ms;
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  bool warmedUp = false;
  std::thread reader([&] {
    testing::AppAddress page{(*server)->port(), "", "lumacord_token=" + token};
    testing::readEventStream(page, [&](const std::string& line) {
      auto at = line.find("\"t\":");
      if (at == std::string::npos) return true;
      if (line.find("\"warmup\"") != std::string::npos) {
        std::lock_guard lock(mu);
        warmedUp = true;
        cv.notify_all();
        return true;
      }
      long long sent = std::atoll(line.c_str() + at + 4);
      std::lock_guard lock(mu);
      ms.push_back(static_cast<double>(nowNs() - sent) / 1e6);
      ++received;
      cv.notify_all();
      return received < samples;
    });
  });
  while (hub.subscribers() == 0) std::this_thread::sleep_for(1ms);
  // The first line also waits for the child (cat) to have started; it is not measured.
  (*child)->send(R"({"ev":"stats","warmup":true,"t":0})");
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return warmedUp; })) die("the warm-up did not arrive");
  }
  for (int i = 0; i < samples; ++i) {
    // One event at a time, as the core sends them (a few per second, not a flood).
    (*child)->send("{\"ev\":\"stats\",\"t\":" + std::to_string(nowNs()) + "}");
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return received > i; })) die("an event did not arrive");
  }
  reader.join();
  (*child)->quit(1s);
  if (std::getenv("LUMACORD_BENCH_DEBUG")) {
    for (size_t i = 0; i < ms.size(); ++i) {
      if (ms[i] > 5) std::fprintf(stderr, "sample %zu: %.3f ms\n", i, ms[i]);
    }
  }
  return ms;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

long peakKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int run() {
  ignoreSigpipe();
  const char* n = std::getenv("LUMACORD_BENCH_EVENTS");
  const int samples = n && *n ? std::max(10, std::atoi(n)) : 2000;
  Table t{{"measure", "value", "goal"}};

  auto lat = forwardingLatencies(samples);
  t.rows.push_back({"event to page p50 ms", num(percentile(lat, 0.5), 3), "< 5"});
  t.rows.push_back({"event to page p99 ms", num(percentile(lat, 0.99), 3), "< 5"});
  t.rows.push_back({"event to page max ms", num(percentile(lat, 1.0), 3), "< 5"});

  // The real program, core in test mode, in a namespace of its own.
  if (!testing::netnsUnavailable().empty()) die(testing::netnsUnavailable());
  testing::TempDir dir;
  testing::TempDir runtime;
  testing::AppAddress address;
  std::string error;
  testing::AppStart start;
  start.args = {"-dir", dir.path(), "-test-links", "a=127.0.0.1:9,b=127.0.0.1:9,c=127.0.0.1:9"};
  start.runtimeDir = runtime.path();
  auto app = testing::startApp(start, &address, &error);
  if (!app) die(error);
  const int port = address.port;
  testing::InNetnsOf ns(app->pid());
  // The page's first load: the address's one-time code for the session cookie.
  if (testing::openAddress(&address) != 303) die("the app's address did not open");
  std::this_thread::sleep_for(2s);
  t.rows.push_back({"app RSS idle MiB", num(residentKiB(app->pid()) / 1024.0, 1), "<= 20"});

  // Eight pages, each reading every event; the core answers a burst of state requests.
  constexpr int kPages = 8;
  constexpr int kBurst = 3000;
  std::atomic<int> connected = 0, done = 0, states = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back([&] {
      bool first = true;
      testing::readEventStream(address, [&](const std::string& line) {
        if (first) ++connected;
        first = false;
        if (line.find("\"ev\":\"state\"") != std::string::npos) ++states;
        return !stop;
      });
      ++done;
    });
  }
  const auto deadline = Clock::now() + 60s;
  while (connected < kPages && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  httplib::Client c("127.0.0.1", port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < kBurst; ++i) {
    auto r = c.Post("/api/command", {{"Origin", origin}, {"Cookie", address.cookie}},
                    R"({"cmd":"state"})", "application/json");
    if (!r || r->status != 202) die("command refused");
  }
  // Every page has every answer (the replayed state included), or the deadline passed.
  while (states < kPages * (kBurst + 1) && done == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  t.rows.push_back({"state events received by 8 pages", std::to_string(states.load()),
                    std::to_string(kPages * (kBurst + 1))});
  t.rows.push_back({"app RSS, 8 pages after 3,000 events MiB",
                    num(residentKiB(app->pid()) / 1024.0, 1), "<= 20"});
  t.rows.push_back({"app peak RSS MiB", num(peakKiB(app->pid()) / 1024.0, 1), "<= 20"});
  stop = true;  // each page ends with its next event (a "stats" every second)
  for (auto& p : pages) p.join();
  app->signal(SIGTERM);
  app->waitExit(20s);
  t.print();
  t.writeCsv(csvPath("bench/results/app.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
