// Rules per host: how soon a changed rule applies. The real core in test mode on the simulated
// Mac, boost on, one test link "a" whose dials reach a server answering "link a"; an origin
// on 127.0.0.2 answers "origin". Each round replaces the rules with 127.0.0.2 -> "direct" or
// "link:a" in turn (behind 199 rules that do not match, the most there may be), then opens a
// new connection through the proxy at once and checks which way it went. Reported: the time
// from sending the command to its answer, to the answer of the first connection after it, and
// how many of those first connections did not follow the new rule (goal: none, within 1 s).
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_ROUNDS (default 100).
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench_util.h"
#include "e2e/core_process.h"
#include "fakes/sim_mac.h"
#include "net/tcp.h"
#include "util/file.h"
#include "util/task.h"

namespace lumacord::bench {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers every connection with `text` once the request head has arrived, then closes.
class Answering {
 public:
  Answering(const std::string& listenOn, std::string text) : text_(std::move(text)) {
    auto l = net::Listener::listen(listenOn);
    if (!l) die("listen " + listenOn + ": " + l.error().text);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  ~Answering() {
    listener_->close();
    thread_.join();
  }
  std::string address() const { return listener_->address(); }

 private:
  void run() {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      std::string in;
      std::uint8_t buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->read(buf);
        if (!n || *n == 0) break;
        in.append(reinterpret_cast<const char*>(buf), *n);
      }
      (void)net::writeString(**c,
                             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text_.size()) +
                                 "\r\nConnection: close\r\n\r\n" + text_);
      (*c)->close();
    }
  }

  const std::string text_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

// The body of a GET for http://target/ through the HTTP proxy; empty on failure.
std::string fetch(const std::string& proxy, const std::string& target) {
  auto c = net::dialTcp(proxy);
  if (!c) return {};
  if (!net::writeString(**c,
                        "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
    return {};
  }
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

json rulesFor(const std::string& way) {
  json rules = json::array();
  for (int i = 0; i < 199; ++i) {
    rules.push_back({{"host", "h" + std::to_string(i) + ".example"}, {"way", "bond"}});
  }
  rules.push_back({{"host", "127.0.0.2"}, {"way", way}});
  return {{"cmd", "rules"}, {"rules", rules}};
}

int run() {
  ignoreSigpipe();
  const auto rounds = static_cast<int>(envNumber("LUMACORD_BENCH_ROUNDS", 100));
  if (!testing::SimMac::available()) die("the simulated Mac needs mount namespaces (root)");
  auto holder = testing::namespaceHolder();
  if (!holder) die("no network namespace");
  testing::InNetnsOf in(holder->pid());  // this thread and its servers live there
  if (!in.ok()) die("cannot join the namespace");
  Answering origin("127.0.0.2:0", "origin"), link("127.0.0.1:0", "link a");

  testing::TempDir dir;
  if (!writeFileAtomic(dir / "config.json", json({{"boost", true}}).dump(), 0600)) {
    die("cannot write config.json");
  }
  testing::SimMac mac;
  auto core = testing::CoreProcess::start({.dir = dir.path(),
                                           .testLinks = "a=127.0.0.1:9",
                                           .args = {"-test-direct", "a=" + link.address()},
                                           .wrap = [&](const std::vector<std::string>& argv) {
                                             return mac.wrapJoining(holder->pid(), argv);
                                           }});
  if (!core) die("the core did not start");
  auto state = core->waitEvent("state");
  if (!state || (*state)["boost"] != true) die("no state event with the boost on");
  const std::string proxy = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());

  std::vector<double> answerMs, followMs;
  int missed = 0;
  for (int i = 0; i < rounds; ++i) {
    bool direct = i % 2 == 0;
    auto start = Clock::now();
    if (!core->send(rulesFor(direct ? "direct" : "link:a").dump())) die("the core ended");
    auto ok = core->waitEvent("rules");
    if (!ok || (*ok)["ok"] != true) die("rules refused: " + (ok ? ok->dump() : "no answer"));
    auto answered = Clock::now();
    std::string got = fetch(proxy, origin.address());
    auto followed = Clock::now();
    missed += got != (direct ? "origin" : "link a");
    answerMs.push_back(millis(answered - start));
    followMs.push_back(millis(followed - start));
  }
  (void)core->stop();

  Table t{{"rounds", "answer p50 ms", "answer max ms", "next connection done p50 ms",
           "next connection done max ms", "not following the new rule"}};
  t.rows.push_back({std::to_string(rounds), num(percentile(answerMs, 0.5), 2),
                    num(percentile(answerMs, 1), 2), num(percentile(followMs, 0.5), 2),
                    num(percentile(followMs, 1), 2), std::to_string(missed)});
  t.print();
  t.writeCsv(csvPath("bench/results/rules.csv"));
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
