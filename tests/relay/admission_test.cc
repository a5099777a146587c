// The relay's rules for connections before their hello, as pure functions: the source key,
// who gives way for a newcomer, the per-source buckets and the summary of failures.
#include "relay/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumacord::relay {
namespace {

using namespace std::chrono_literals;

TEST(SourceKey, IPv4AddressOrIPv6Slash64) {
  struct Case {
    std::string remote, key;
  };
  std::vector<Case> cases = {
      {"203.0.113.7:443", "203.0.113.7"},
      {"[::ffff:203.0.113.7]:443", "203.0.113.7"},  // a dual-stack socket's IPv4 peer
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:5000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64"},
      {"[::1]:80", "::/64"},
      {"no address", "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(sourceKey(c.remote), c.key);
  }
}

// Pending connections written as "source" (still in TLS) or "source+" (past TLS), oldest
// first; the index that gives way.
TEST(EvictionVictim, TheSourceHoldingTheMostGivesUpItsOldest) {
  struct Case {
    const char* name;
    std::vector<std::string> pending;
    std::optional<std::size_t> victim;
  };
  std::vector<Case> cases = {
      {"one source: its oldest", {"a", "a", "a"}, 0},
      {"the source with the most, not the oldest overall", {"c", "a", "b", "b", "a", "b"}, 2},
      {"a slow client's only handshake stays", {"client", "x", "x", "y", "y"}, 1},
      {"equal holdings: the one whose oldest is oldest", {"x", "y", "y", "x"}, 0},
      {"holding more beats being older", {"a", "b", "b"}, 1},
      {"every source holds one: the oldest", {"a", "b", "c"}, 0},
      {"past TLS is never evicted", {"a+", "b", "c"}, 1},
      {"past TLS does not count to a source's holding", {"a+", "a+", "a", "b", "b"}, 3},
      {"a source whose others are past TLS loses its last one in TLS only as the oldest of equals",
       {"a+", "a+", "a", "b"},
       2},
      {"all past TLS: nobody", {"a+", "b+"}, std::nullopt},
      {"empty: nobody", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PendingView> views;
    std::vector<std::string> sources;
    sources.reserve(c.pending.size());
    for (const auto& p : c.pending) {
      bool done = p.ends_with("+");
      sources.push_back(done ? p.substr(0, p.size() - 1) : p);
      views.push_back({sources.back(), done});
    }
    EXPECT_EQ(evictionVictim(views), c.victim);
  }
}

// Churn of silent connections from many sources never takes the place of a client that holds
// one: whatever the order, the client stays while the others hold more than one each.
TEST(EvictionVictim, ChurnFromManySourcesNeverEvictsTheOnlyConnectionOfAClient) {
  std::vector<std::string> pending = {"client"};
  const int places = 128, sources = 64;
  for (int i = 0; pending.size() < places; ++i)
    pending.push_back("s" + std::to_string(i % sources));
  for (int n = 0; n < 10000; ++n) {
    std::vector<PendingView> views;
    for (const auto& p : pending) views.push_back({p, false});
    auto v = evictionVictim(views);
    ASSERT_TRUE(v);
    ASSERT_NE(pending[*v], "client") << "after " << n << " newcomers";
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*v));
    pending.push_back("s" + std::to_string((n * 7) % sources));
  }
}

TEST(SourceBuckets, BurstThenRate) {
  SourceBuckets b({.perSecond = 2, .burst = 3, .maxSources = 16});
  SteadyTime t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.take("a", t0)) << i;
  EXPECT_FALSE(b.take("a", t0));
  EXPECT_TRUE(b.take("b", t0));           // another source has its own bucket
  EXPECT_FALSE(b.take("a", t0 + 250ms));  // half a token
  EXPECT_TRUE(b.take("a", t0 + 500ms));   // 2 a second
  EXPECT_FALSE(b.take("a", t0 + 500ms));
  // A long pause fills the bucket to its burst, no further.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.take("a", t0 + 1h)) << i;
  EXPECT_FALSE(b.take("a", t0 + 1h));
}

TEST(SourceBuckets, BoundedBySharingOneBucketWhileAllAreInUse) {
  SourceBuckets b({.perSecond = 1, .burst = 2, .maxSources = 4});
  SteadyTime t0{};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.take("s" + std::to_string(i), t0));
  EXPECT_EQ(b.size(), 4u);
  // Full, every bucket in use: newcomers share one bucket of burst 2.
  EXPECT_TRUE(b.take("n1", t0));
  EXPECT_TRUE(b.take("n2", t0));
  EXPECT_FALSE(b.take("n3", t0));
  EXPECT_EQ(b.size(), 4u);
  // Once the kept buckets have filled up again they are dropped and newcomers get their own.
  EXPECT_TRUE(b.take("n3", t0 + 10s));
  EXPECT_TRUE(b.take("n3", t0 + 10s));
  EXPECT_FALSE(b.take("n3", t0 + 10s));
  EXPECT_LE(b.size(), 4u);
}

TEST(FailureTally, OneLinePerIntervalWithCountsSourcesAndReasons) {
  FailureTally t("handshake failed", "handshakes failed");
  EXPECT_EQ(t.take(60s), std::nullopt);
  t.add("203.0.113.7", "timeout");
  EXPECT_EQ(t.take(60s), "1 handshake failed in the last 60 s (from 1 source): 1 timeout");
  EXPECT_EQ(t.take(60s), std::nullopt);  // started afresh
  for (int i = 0; i < 5; ++i) t.add("203.0.113.7", "timeout");
  t.add("2001:db8::/64", "tls handshake: wrong version number");
  t.add("2001:db8::/64", "timeout");
  EXPECT_EQ(t.take(std::chrono::milliseconds(22600)),
            "7 handshakes failed in the last 23 s (from 2 sources): 6 timeout; 1 tls handshake: "
            "wrong version number");
}

TEST(FailureTally, MemoryIsBounded) {
  FailureTally t("hello refused", "hellos refused");
  for (std::size_t i = 0; i < FailureTally::kMaxSources + 10; ++i) {
    t.add("s" + std::to_string(i), "reason " + std::to_string(i % (FailureTally::kMaxReasons + 3)));
  }
  auto line = t.take(60s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(
      line->starts_with("4106 hellos refused in the last 60 s (from more than 4096 sources):"))
      << *line;
  EXPECT_NE(line->find("; 1119 other"), std::string::npos) << *line;
}

}  // namespace
}  // namespace lumacord::relay
