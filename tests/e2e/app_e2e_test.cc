// The lumacord app as a whole: the real program with the real core as its child (test mode,
// in a network namespace of its own), driven over HTTP as the page drives it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/app_process.h"
#include "e2e/netns.h"
#include "e2e/process.h"
#include "e2e/temp_dir.h"

namespace lumacord::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page's event stream, read on a thread of its own.
class EventStream {
 public:
  explicit EventStream(const AppAddress& app) {
    reader_ = std::thread([this, app] {
      readEventStream(app, [&](const std::string& text) {
        std::lock_guard lock(mu_);
        events_.push_back(json::parse(text, nullptr, false));
        cv_.notify_all();
        return !stop_;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventStream() {
    stop_ = true;
    reader_.join();
  }

  // The next event after the last one returned that satisfies pred.
  std::optional<json> wait(const std::function<bool(const json&)>& pred,
                           std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (; cursor_ < events_.size(); ++cursor_) {
        if (pred(events_[cursor_])) {
          found = events_[cursor_++];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::optional<json> waitEv(const std::string& ev, std::chrono::milliseconds limit = 20s) {
    return wait([&](const json& e) { return e.value("ev", "") == ev; }, limit);
  }
  bool waitEnded(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  size_t cursor_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMACORD_REQUIRE_NETNS();
    std::string error;
    AppStart start;
    start.args = {"-dir", dir_.path(), "-test-links", "a=127.0.0.1:9"};
    start.runtimeDir = runtime_.path();
    app_ = startApp(start, &address_, &error);
    ASSERT_TRUE(app_) << error;
    ns_ = std::make_unique<InNetnsOf>(app_->pid());
    ASSERT_TRUE(ns_->ok());
    // The page's first load swaps the address's code for the session cookie.
    ASSERT_EQ(openAddress(&address_), 303);
    ASSERT_FALSE(address_.cookie.empty());
  }

  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", address_.port);
    c.set_read_timeout(20, 0);
    return c.Post(path,
                  {{"Origin", "http://127.0.0.1:" + std::to_string(address_.port)},
                   {"Cookie", address_.cookie}},
                  body, "application/json");
  }

  // The pid of the app's only child, the core.
  pid_t corePid() {
    std::ifstream f("/proc/" + std::to_string(app_->pid()) + "/task/" +
                    std::to_string(app_->pid()) + "/children");
    pid_t pid = 0;
    f >> pid;
    return pid;
  }

  TempDir dir_;
  TempDir runtime_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<InNetnsOf> ns_;
  AppAddress address_;
};

TEST_F(AppE2E, CommandsReachTheCoreAndItsEventsComeBackInOrder) {
  EventStream events(address_);
  auto core = events.waitEv("core");
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)["running"], true);
  auto state = events.waitEv("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pmode"], "main");

  auto r = post("/api/command", R"({"cmd":"mode","mode":"bond"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  state = events.wait([](const json& e) { return e["ev"] == "state" && e["pmode"] == "bond"; });
  ASSERT_TRUE(state);
  // A command the table does not know never reaches the core (it would end the core).
  r = post("/api/command", R"({"cmd":"mode","mode":"main","x":")" + std::string(2000, 'a') + "\"}");
  EXPECT_EQ(r->status, 400);

  // A second page gets the replay: the core's status, then the latest state.
  EventStream late(address_);
  EXPECT_EQ((*late.waitEv("core"))["running"], true);
  EXPECT_EQ((*late.waitEv("state"))["pmode"], "bond");

  // SIGTERM: the core says "bye" (its system proxy restored) before the app ends.
  app_->signal(SIGTERM);
  EXPECT_TRUE(events.waitEv("bye"));
  // The page learns that the core ended because the app ends, not by accident.
  auto ended = events.waitEv("core");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (json{{"ev", "core"}, {"running", false}, {"status", 0}, {"ending", true}}));
  EXPECT_TRUE(events.waitEnded());
  EXPECT_EQ(app_->waitExit(20s), 0) << app_->errorOutput();
}

TEST_F(AppE2E, ACoreThatEndsIsShownAndStartsAgainOnRequest) {
  EventStream events(address_);
  ASSERT_TRUE(events.waitEv("state"));
  pid_t core = corePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  auto ended =
      events.wait([](const json& e) { return e["ev"] == "core" && e["running"] == false; });
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["status"], 128 + SIGKILL);
  EXPECT_FALSE(ended->contains("ending"));
  // Commands are refused while no core runs.
  EXPECT_EQ(post("/api/command", R"({"cmd":"state"})")->status, 503);

  auto r = post("/api/restart", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_TRUE(events.wait([](const json& e) { return e["ev"] == "core" && e["running"] == true; }));
  EXPECT_TRUE(events.waitEv("state"));
  EXPECT_NE(corePid(), core);
  // A second restart while the core runs is refused.
  EXPECT_EQ(post("/api/restart", "{}")->status, 409);
}

TEST_F(AppE2E, QuitFromThePageEndsCoreAndApp) {
  EventStream events(address_);
  ASSERT_TRUE(events.waitEv("state"));
  EXPECT_EQ(post("/api/command", R"({"cmd":"quit"})")->status, 202);
  EXPECT_TRUE(events.waitEv("bye"));
  EXPECT_EQ(app_->waitExit(20s), 0) << app_->errorOutput();
}

// A stand-in for the desktop's opener on PATH: records its pid and address, then stays until
// its input ends (as a browser stays), so its command line can be read meanwhile.
constexpr char kFakeOpener[] =
    "#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$1\" >> \"$LUMACORD_TEST_OPENED\"\nread -r _ || true\n";

// The lines the fake opener wrote, once there are at least n (at most 20 s).
std::vector<std::string> openedLines(const std::string& file, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    lines.clear();
    std::ifstream f(file);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(50ms);
  }
  return lines;
}

// Every process's command line on this machine, by pid.
std::map<std::string, std::string> allCommandLines() {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    out[pid] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

TEST(AppInstance, ASecondStartOpensTheRunningAppAndTheSecretIsOnNoCommandLine) {
  LUMACORD_REQUIRE_NETNS();
  TempDir core, runtime, fake;
  std::string opener = fake.path() + "/xdg-open";
  std::ofstream(opener) << kFakeOpener;
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  std::string opened = fake.path() + "/opened";
  AppStart start;
  start.args = {"-dir", core.path(), "-test-links", "a=127.0.0.1:9"};
  start.runtimeDir = runtime.path();
  start.env = {{"PATH", fake.path() + ":" + cleanEnvironment()["PATH"]},
               {"LUMACORD_TEST_OPENED", opened}};
  start.noBrowser = false;
  AppAddress first;
  std::string error;
  auto app = startApp(start, &first, &error);
  ASSERT_TRUE(app) << error;
  std::string url = "http://127.0.0.1:" + std::to_string(first.port) + "/?token=";
  // The socket of the one app: 0600 in a folder of mode 0700.
  struct stat st {};
  ASSERT_EQ(::stat((runtime.path() + "/lumacord").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((runtime.path() + "/lumacord/app.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second start in the same session: the running app's page with a fresh code, no second
  // app (the same port), and the second start ends at once.
  start.args = {};
  start.wrap = joinNetnsWrap(app->pid());
  AppAddress second;
  auto again = startApp(start, &second, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->waitExit(20s), 0) << again->errorOutput();
  EXPECT_EQ(second.port, first.port);
  EXPECT_NE(second.code, first.code);
  std::vector<std::string> lines = openedLines(opened, 2);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> pids;
  std::set<std::string> urls;
  for (const std::string& l : lines) {
    pids.push_back(l.substr(0, l.find(' ')));
    urls.insert(l.substr(l.find(' ') + 1));
  }
  EXPECT_EQ(urls, (std::set<std::string>{url + first.code, url + second.code}));

  InNetnsOf ns(app->pid());
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(openAddress(&first), 303);
  std::string secret = first.cookie.substr(first.cookie.find('=') + 1);
  ASSERT_EQ(secret.size(), 32u);
  // The openers still run with their addresses as arguments; the session's secret is in no
  // process's arguments, the app's, the core's and the openers' included.
  bool codeSeen = false;
  for (const auto& [pid, cmdline] : allCommandLines()) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << "pid " << pid;
    codeSeen = codeSeen || cmdline.find(first.code) != std::string::npos;
  }
  EXPECT_TRUE(codeSeen) << "the scan saw no opener's arguments";

  // Each address opens once; a used one gets the German refusal and no cookie.
  httplib::Client c("127.0.0.1", first.port);
  auto refused = c.Get("/?token=" + first.code);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("schon benutzt"), std::string::npos) << refused->body;
  EXPECT_FALSE(refused->has_header("Set-Cookie"));
  EXPECT_EQ(openAddress(&second), 303);
  EXPECT_EQ(second.cookie, first.cookie);

  for (const std::string& pid : pids) ::kill(std::stoi(pid), SIGKILL);
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(30s), 0) << app->errorOutput();
  EXPECT_FALSE(std::filesystem::exists(runtime.path() + "/lumacord/app.sock"));
}

}  // namespace
}  // namespace lumacord::testing
