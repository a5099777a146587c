// The lumacord app as a whole: the real program with the real core as its child (test mode,
// in a network namespace of its own), driven over HTTP as the page drives it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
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
    app_ = startApp({"-dir", dir_.path(), "-test-links", "a=127.0.0.1:9"}, &address_, &error);
    ASSERT_TRUE(app_) << error;
    ns_ = std::make_unique<InNetnsOf>(app_->pid());
    ASSERT_TRUE(ns_->ok());
  }

  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", address_.port);
    c.set_read_timeout(20, 0);
    return c.Post((path + "?token=" + address_.token).c_str(),
                  {{"Origin", "http://127.0.0.1:" + std::to_string(address_.port)}}, body,
                  "application/json");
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

}  // namespace
}  // namespace lumacord::testing
