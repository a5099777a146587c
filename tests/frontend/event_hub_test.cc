/*
 * Checks how EventHub hands published JSON lines to its subscriptions. A new subscription first
 * gets a replay of the remembered events, then the live ones in publishing order, and next takes
 * them from its queue until a deadline. What is remembered changes with later events and with
 * forgetRunning, so the order of the publish calls matters in these tests. Limits on queue length
 * and number of streams close single subscriptions, while close ends them all and waitUnsubscribed
 * waits until they are gone.
 */
#include "frontend/event_hub.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumacord::frontend {
namespace {

using namespace std::chrono_literals;

// Every line queued for s right now, without waiting.
std::vector<std::string> drain(Subscription& s) {
  // With the present moment as deadline, next returns a queued line at once and nothing when the
  // queue is empty, which ends the loop.
  std::vector<std::string> out;
  while (auto line = s.next(std::chrono::steady_clock::now())) out.push_back(*line);
  return out;
}

TEST(EventHub, ReplaysTheLatestOfEachKindInAFixedOrder) {
  EventHub hub;
  const std::vector<std::string> published = {
      R"({"ev":"stats","down":1})",
      R"({"ev":"state","boost":false})",
      R"({"ev":"core","running":true})",
      R"({"ev":"toast","msg":"x"})",  // not replayed
      R"({"ev":"speed","phase":"done","down":5})",
      R"({"ev":"setup","step":"a","pct":10})",
      R"({"ev":"speed","phase":"start","auto":false})",
      R"({"ev":"speed","phase":"down","mbps":3,"pct":0.5})",
      R"({"ev":"state","boost":true})",
      R"({"ev":"stats","down":2})",
      "not json",  // passed on, never replayed
  };
  for (const auto& l : published) hub.publish(l);
  auto sub = hub.subscribe();
  // The order goes by kind, not by time: stats was published first and comes last. The second
  // state replaces the first, while the last speed result and the running test are kept side by
  // side, so "done" stands before the later "start" and "down".
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{
                             R"({"ev":"core","running":true})",
                             R"({"ev":"state","boost":true})",
                             R"({"ev":"setup","step":"a","pct":10})",
                             R"({"ev":"speed","phase":"done","down":5})",
                             R"({"ev":"speed","phase":"start","auto":false})",
                             R"({"ev":"speed","phase":"down","mbps":3,"pct":0.5})",
                             R"({"ev":"stats","down":2})",
                         }));
  // Live events follow in publishing order.
  hub.publish(R"({"ev":"toast","msg":"y"})");
  // This result replaces the one with down 5 and also clears the remembered start and progress.
  hub.publish(R"({"ev":"speed","phase":"done","down":7})");
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{R"({"ev":"toast","msg":"y"})",
                                                   R"({"ev":"speed","phase":"done","down":7})"}));
  // A finished test is no longer replayed as running.
  auto again = hub.subscribe();
  auto replay = drain(*again);
  for (const char* running : {R"({"ev":"speed","phase":"start","auto":false})",
                              R"({"ev":"speed","phase":"down","mbps":3,"pct":0.5})"}) {
    EXPECT_EQ(std::count(replay.begin(), replay.end(), running), 0) << running;
  }
  EXPECT_EQ(std::count(replay.begin(), replay.end(), R"({"ev":"speed","phase":"done","down":7})"),
            1);
}

TEST(EventHub, ARunningTestIsReplayedAsItsStartAndItsLatestProgress) {
  // A page opened during an automatic test learns from the start that it runs by itself.
  const std::string start = R"({"ev":"speed","phase":"start","auto":true})";
  const std::string down = R"({"ev":"speed","phase":"down","mbps":3,"pct":0.5})";
  const std::string up = R"({"ev":"speed","phase":"up","mbps":2,"pct":0.1})";
  EventHub hub;
  for (const auto& l : {start, down, up}) hub.publish(l);
  // Only the newest progress is kept, so "up" has replaced "down", but the start stays in front of
  // it. The subscription is a temporary and is gone after this statement.
  EXPECT_EQ(drain(*hub.subscribe()), (std::vector<std::string>{start, up}));
  // The next test's start: the older test's progress is not this one's.
  const std::string next = R"({"ev":"speed","phase":"start","auto":false})";
  hub.publish(next);
  EXPECT_EQ(drain(*hub.subscribe()), (std::vector<std::string>{next}));
  // A core that ended leaves no test running.
  hub.publish(down);
  // Both the start of the second test and the progress just published are dropped; nothing else
  // was remembered, so the replay is empty.
  hub.forgetRunning();
  EXPECT_TRUE(drain(*hub.subscribe()).empty());
}

TEST(EventHub, FatalIsReplayedUntilTheCoreStartsAgainAndProgressIsForgotten) {
  EventHub hub;
  hub.publish(R"({"ev":"core","running":true})");
  hub.publish(R"({"ev":"setup","step":"a","pct":10})");
  hub.publish(R"({"ev":"fatal","msg":"kaputt"})");
  hub.publish(R"({"ev":"core","running":false,"status":1})");
  hub.forgetRunning();
  // The fatal message outlives both the core's end and forgetRunning, whereas the setup progress
  // is gone. The core event comes first although it was published later.
  EXPECT_EQ(drain(*hub.subscribe()),
            (std::vector<std::string>{R"({"ev":"core","running":false,"status":1})",
                                      R"({"ev":"fatal","msg":"kaputt"})"}));
  // A running core makes the old fatal message obsolete, so this event removes it from the replay.
  hub.publish(R"({"ev":"core","running":true})");
  EXPECT_EQ(drain(*hub.subscribe()), (std::vector<std::string>{R"({"ev":"core","running":true})"}));
}

TEST(EventHub, ASlowPageIsClosedInsteadOfGrowingWithoutBound) {
  EventHub hub(EventHub::Options{.maxQueued = 3, .maxSubscribers = 8});
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  for (int i = 0; i < 3; ++i) hub.publish(R"({"ev":"toast"})");
  // Emptying this queue makes room for the fourth event; the slow one stays at its limit of three,
  // which alone does not close it.
  EXPECT_EQ(drain(*fast).size(), 3u);
  EXPECT_FALSE(slow->closed());
  hub.publish(R"({"ev":"toast"})");  // the fourth does not fit into the slow page's queue
  EXPECT_TRUE(slow->closed());
  // The three lines still queued are discarded when the limit is exceeded, unlike at a shutdown
  // through close, where they can still be read.
  EXPECT_FALSE(slow->next(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(drain(*fast).size(), 1u);
}

TEST(EventHub, OneStreamTooManyClosesTheOldest) {
  EventHub hub(EventHub::Options{.maxQueued = 16, .maxSubscribers = 2});
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  auto c = hub.subscribe();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(b->closed());
  EXPECT_FALSE(c->closed());
  // The third subscription pushed out the first, and a closed one no longer counts even while its
  // object exists. Releasing it below must therefore not lower the number a second time.
  EXPECT_EQ(hub.subscribers(), 2u);
  a.reset();
  EXPECT_EQ(hub.subscribers(), 2u);
}

TEST(EventHub, CloseWakesAWaitingStream) {
  EventHub hub;
  auto sub = hub.subscribe();
  // Starts with a value, so that the empty result at the end must come from next.
  std::optional<std::string> got = "unset";
  std::thread waiter([&] { got = sub->next(std::chrono::steady_clock::now() + 60s); });
  // The thread may not have reached next yet; the result is the same, since next on a closed and
  // empty subscription returns nothing.
  hub.close();
  waiter.join();  // returns long before the deadline: close wakes it
  EXPECT_FALSE(got);
  EXPECT_TRUE(sub->closed());
  // After close, subscribe still returns an object, but one that is already closed.
  EXPECT_TRUE(hub.subscribe()->closed());
}

TEST(EventHub, AStreamClosedAtShutdownStillDeliversWhatWasQueued) {
  // The app publishes the core's end and then shuts down: a page must still get that event.
  EventHub hub;
  auto sub = hub.subscribe();
  hub.publish(R"({"ev":"core","running":false})");
  hub.close();
  // The queue is served before the closed state counts: the first call gets the line, the second
  // gets nothing.
  auto last = sub->next(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, R"({"ev":"core","running":false})");
  EXPECT_FALSE(sub->next(std::chrono::steady_clock::now() + 1s));
  EXPECT_TRUE(sub->closed());

  // Shutdown waits for the streams to end, not longer.
  EXPECT_FALSE(hub.waitUnsubscribed(std::chrono::steady_clock::now() + 10ms));
  // Destroying the subscription is what ends the wait, whether it happens before or during the
  // call.
  std::thread page([&] { sub.reset(); });
  EXPECT_TRUE(hub.waitUnsubscribed(std::chrono::steady_clock::now() + 60s));
  page.join();
}

TEST(EventHub, ALiveEventWakesAWaitingStream) {
  EventHub hub;
  auto sub = hub.subscribe();
  std::optional<std::string> got;
  std::thread waiter([&] { got = sub->next(std::chrono::steady_clock::now() + 60s); });
  // If this runs before the thread waits, the line is already in the queue and next finds it
  // there; otherwise it wakes the thread.
  hub.publish(R"({"ev":"bye"})");
  waiter.join();
  EXPECT_EQ(got, R"({"ev":"bye"})");
}

}  // namespace
}  // namespace lumacord::frontend
