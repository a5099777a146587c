/*
 * Runs options(), preferPick() and hetznerQuote() through a HetznerClient against a fake server
 * whose replies the helpers below build as JSON. options() asks for the server types first and the
 * pricing second. A failure of the first is passed on as an error, while a failure of the second
 * costs only the currency and the IPv4 share. Replies must be set or queued on the fake before the
 * call under test.
 */
#include "core/provision/offers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provision_fixture.h"

namespace lumacord::core::provision {
namespace {

using namespace testing;
using nlohmann::json;

// Amounts are strings, so a test can pass "n/a", an empty string or padding blanks where a number
// belongs. Traffic is in bytes: the default comes out of options() as 20 in trafficTb.
json price(const std::string& loc, const std::string& monthly, const std::string& hourly = "0.01",
           std::int64_t traffic = 20'000'000'000'000) {
  return {{"location", loc},
          {"price_hourly", {{"gross", hourly}}},
          {"price_monthly", {{"gross", monthly}}},
          {"included_traffic", traffic}};
}

// The defaults pass the filters of options(), so changing one of them shows its effect alone. The
// type still needs a usable price in nbg1 or fsn1 to give an offer.
json type(const std::string& name, json prices, const std::string& arch = "x86",
          const std::string& cpu = "shared", double memory = 4) {
  return {{"name", name},
          {"cores", 2},
          {"memory", memory},
          {"cpu_type", cpu},
          {"architecture", arch},
          {"deprecated", false},
          {"prices", std::move(prices)}};
}

json types(json list) { return {{"server_types", std::move(list)}}; }

// The ipv6 entry comes first and costs 9 in nbg1. Code that took the first entry without checking
// its type would add 9 in place of the IPv4 price and break the totals.
json pricing(json ipv4Prices, const std::string& currency = "EUR") {
  return {{"pricing",
           {{"currency", currency},
            {"primary_ips",
             json::array({{{"type", "ipv6"}, {"prices", json::array({price("nbg1", "9")})}},
                          {{"type", "ipv4"}, {"prices", std::move(ipv4Prices)}}})}}}};
}

class OffersTest : public ::testing::Test {
 protected:
  Result<std::vector<Option>> offers() { return options(api_, "tok"); }

  // "type@location" of each offer.
  static std::vector<std::string> names(const std::vector<Option>& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o.type + "@" + o.location);
    return out;
  }

  // Member order matters: api_ is built from the other two and is handed a pointer to clock_, so
  // it has to be constructed last and destroyed first.
  HetznerFake fake_;
  JumpClock clock_;
  HetznerClient api_{clientOptions(fake_, clock_)};
};

TEST_F(OffersTest, FiltersLeaveOnlySharedCurrentTypes) {
  json dedicated = type("ccx13", json::array({price("nbg1", "14")}), "x86", "dedicated");
  json small = type("tiny", json::array({price("nbg1", "1")}), "x86", "shared", 0.5);
  json otherArch = type("risc", json::array({price("nbg1", "1")}), "riscv");
  json announced = type("old", json::array({price("nbg1", "1")}));
  // The deprecated flag stays false here, so the announcement alone must rule the type out.
  announced["deprecation"] = {{"announced", "2024-01-01T00:00:00Z"}};
  json deprecated = type("older", json::array({price("nbg1", "1")}));
  deprecated["deprecated"] = true;
  json good =
      type("cx22", json::array({price("fsn1", "4"), price("nbg1", "4"), price("hel1", "3")}));
  fake_.setServerTypes(types({dedicated, small, otherArch, announced, deprecated, good}));
  auto o = offers();
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(names(*o), (std::vector<std::string>{"cx22@nbg1", "cx22@fsn1"}));
  EXPECT_EQ((*o)[0].city, "Nürnberg");
  EXPECT_EQ((*o)[1].city, "Falkenstein");
}

TEST_F(OffersTest, PricesThatAreZeroOrNotANumberGiveNoOffer) {
  // Zero, text, a negative amount and an empty string each count as no price. With nothing left,
  // options() returns an error, not an empty list.
  fake_.setServerTypes(types({type("a", json::array({price("nbg1", "0"), price("fsn1", "n/a"),
                                                     price("nbg1", "-3"), price("fsn1", "")}))}));
  auto o = offers();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, kNoOffer);
}

TEST_F(OffersTest, TotalsIncludeTheIpv4Address) {
  // On the server price alone nbg1 would win with 4.51 against 4.60. Its IPv4 share raises it to
  // 5.11, which puts fsn1 first, so the sort has to use the total.
  fake_.setServerTypes(
      types({type("cx22", json::array({price("nbg1", "4.51", "0.0072"),
                                       price("fsn1", "4.60", "0.008", 7'500'000'000'000)}))}));
  // The later ipv4 entry for nbg1 replaces the earlier one; fsn1 has none.
  fake_.setPricing(
      pricing(json::array({price("nbg1", "0.5", "0.0001"), price("nbg1", " 0.6 ", "0.001")})));
  auto o = offers();
  ASSERT_TRUE(o) << o.error().text;
  ASSERT_EQ(o->size(), 2u);
  // fsn1 has no IPv4 share, so it is the cheaper one.
  const Option& fsn = (*o)[0];
  const Option& nbg = (*o)[1];
  EXPECT_EQ(fsn.location, "fsn1");
  EXPECT_EQ(nbg.server, 4.51);
  EXPECT_EQ(nbg.ipv4, 0.6);
  EXPECT_EQ(nbg.total, 4.51 + 0.6);
  EXPECT_EQ(nbg.hourly, 0.0072 + 0.001);
  EXPECT_EQ(nbg.trafficTb, 20);
  EXPECT_EQ(nbg.currency, "EUR");
  EXPECT_EQ(fsn.ipv4, 0);
  EXPECT_EQ(fsn.total, fsn.server);
  EXPECT_EQ(fsn.hourly, 0.008);
  EXPECT_EQ(fsn.trafficTb, 7.5);
}

TEST_F(OffersTest, SortOrder) {
  // The total decides first: cheap leads at 3.99 although it is arm, and dear comes last at 10
  // although it is in nbg1. Among the five offers at 4, x86 goes before arm, and within one type
  // nbg1 goes before fsn1, the reverse of the input.
  fake_.setServerTypes(types({
      type("arm-a", json::array({price("fsn1", "4"), price("nbg1", "4")}), "arm"),
      type("x86-a", json::array({price("fsn1", "4"), price("nbg1", "4")})),
      type("x86-b", json::array({price("fsn1", "4")})),
      type("cheap", json::array({price("fsn1", "3.99")}), "arm"),
      type("dear", json::array({price("nbg1", "10")})),
  }));
  fake_.setPricing(pricing(json::array()));
  auto o = offers();
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(names(*o),
            (std::vector<std::string>{"cheap@fsn1", "x86-a@nbg1", "x86-a@fsn1", "x86-b@fsn1",
                                      "arm-a@nbg1", "arm-a@fsn1", "dear@nbg1"}));
}

TEST_F(OffersTest, CurrencyAndPriceListFailures) {
  struct Case {
    const char* name;
    std::vector<HttpReply> pricingReplies;
    std::string currency;
    double ipv4;
  };
  // Currency and IPv4 price fall back separately: an empty currency becomes EUR while the 0.6
  // still counts. If the whole price list is lost, the offers remain with EUR and 0.
  const Case cases[] = {
      {"from the price list",
       {HttpReply::json(200, pricing(json::array({price("nbg1", "0.6")}), "CHF"))},
       "CHF",
       0.6},
      {"empty currency",
       {HttpReply::json(200, pricing(json::array({price("nbg1", "0.6")}), ""))},
       "EUR",
       0.6},
      {"price list refused", {HttpReply::apiError(500, "server_error", "x")}, "EUR", 0},
      {"price list undecodable", {HttpReply{200, R"({"pricing":{"primary_ips":7}})"}}, "EUR", 0},
      {"price list unreachable",
       {HttpReply::dropped(), HttpReply::dropped(), HttpReply::dropped()},
       "EUR",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake per case keeps replies left in the queue by one case from reaching the next.
    HetznerFake fake;
    HetznerClient api(clientOptions(fake, clock_));
    fake.setServerTypes(types({type("cx22", json::array({price("nbg1", "4")}))}));
    fake.queue("GET /pricing", c.pricingReplies);
    auto o = options(api, "tok");
    ASSERT_TRUE(o) << o.error().text;
    ASSERT_EQ(o->size(), 1u);
    EXPECT_EQ((*o)[0].currency, c.currency);
    EXPECT_EQ((*o)[0].ipv4, c.ipv4);
  }
}

TEST_F(OffersTest, ServerTypeListFailures) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string text;
  };
  // A reply that cannot be decoded differs from one without a list: memory given as a string
  // spoils the whole answer, while {} counts as a list with no entries and ends in kNoOffer.
  const Case cases[] = {
      {"token refused", HttpReply::apiError(401, "unauthorized", "x"), std::string(kBadToken)},
      {"API error", HttpReply::apiError(503, "maintenance", "bitte warten"),
       "Hetzner: bitte warten (maintenance)"},
      {"wrong type of a member", HttpReply{200, R"({"server_types":[{"memory":"4 GB"}]})"},
       "Antwort von Hetzner nicht lesbar"},
      {"no list at all", HttpReply{200, "{}"}, std::string(kNoOffer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HetznerFake fake;
    HetznerClient api(clientOptions(fake, clock_));
    fake.queue("GET /server_types", {c.reply});
    auto o = options(api, "tok");
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text.substr(0, c.text.size()), c.text) << o.error().text;
  }
}

TEST_F(OffersTest, OnlyTheFirstPageIsRead) {
  ASSERT_TRUE(offers());
  // The call list is compared whole, so a request for a second page would fail here.
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"GET /server_types?per_page=50", "GET /pricing"}));
}

TEST_F(OffersTest, PreferPick) {
  fake_.setServerTypes(types({type("a", json::array({price("nbg1", "1"), price("fsn1", "2")})),
                              type("b", json::array({price("nbg1", "3")}))}));
  auto o = offers();
  ASSERT_TRUE(o);
  // Only a full "type@location" matches, so "a", an empty pick and the unknown "c@nbg1" change
  // nothing. A hit moves to the front and the others keep their order: b@nbg1 goes from third to
  // first.
  for (auto [pick, want] :
       std::vector<std::pair<std::string, std::string>>{{"a@fsn1", "a@fsn1 a@nbg1 b@nbg1"},
                                                        {"b@nbg1", "b@nbg1 a@nbg1 a@fsn1"},
                                                        {"", "a@nbg1 a@fsn1 b@nbg1"},
                                                        {"c@nbg1", "a@nbg1 a@fsn1 b@nbg1"},
                                                        {"a", "a@nbg1 a@fsn1 b@nbg1"}}) {
    SCOPED_TRACE(pick);
    auto list = *o;
    preferPick(list, pick);
    std::string got;
    for (const auto& n : names(list)) got += (got.empty() ? "" : " ") + n;
    EXPECT_EQ(got, want);
  }
}

TEST_F(OffersTest, QuoteEvents) {
  EventLog events;
  hetznerQuote(api_, events.writer(), "  ");
  EXPECT_TRUE(fake_.requests().empty());  // an empty token makes no call

  fake_.queue("GET /server_types", {HttpReply::apiError(403, "forbidden", "x")});
  hetznerQuote(api_, events.writer(), "tok");

  // Four types in two locations make eight offers, but the event carries six. These are t0, t1 and
  // t2 twice each, so index 5 is t2 and t3 drops out.
  json eight = json::array();
  for (int i = 0; i < 4; ++i) {
    eight.push_back(
        type("t" + std::to_string(i), json::array({price("nbg1", std::to_string(10 + i)),
                                                   price("fsn1", std::to_string(10 + i))})));
  }
  fake_.setServerTypes(types(eight));
  hetznerQuote(api_, events.writer(), " tok ");
  fake_.setServerTypes(types({type("x", json::array({price("nbg1", "1"), price("fsn1", "1")})),
                              type("y", json::array({price("nbg1", "2")}))}));
  hetznerQuote(api_, events.writer(), "tok");
  fake_.setServerTypes(types(json::array()));
  hetznerQuote(api_, events.writer(), "tok");

  auto q = events.named("quote");
  // Each call writes exactly one quote event, even when it fails, so the index in q follows the
  // order of the calls.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], json({{"ev", "quote"}, {"ok", false}, {"msg", kTokenMissing}}));
  EXPECT_EQ(q[1], json({{"ev", "quote"}, {"ok", false}, {"msg", kBadToken}}));
  EXPECT_EQ(q[2]["ok"], true);
  ASSERT_EQ(q[2]["options"].size(), 6u);
  EXPECT_EQ(q[2]["options"][5]["type"], "t2");
  EXPECT_EQ(q[3]["options"].size(), 3u);
  EXPECT_EQ(q[4], json({{"ev", "quote"}, {"ok", false}, {"msg", kNoOffer}}));
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer tok");  // trimmed
}

TEST_F(OffersTest, QuoteOptionMembers) {
  EventLog events;
  hetznerQuote(api_, events.writer(), "tok");  // the fake's default catalogue
  auto q = events.named("quote");
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(q[0]["options"].size(), 6u);
  // The whole object is compared, so an added or missing member fails. The total is 4.5101 + 0.6 =
  // 5.1101, and the long hourly figure shows that the sum is sent unrounded.
  EXPECT_EQ(q[0]["options"][0], json::parse(R"({
    "type": "cx22", "arch": "x86", "location": "nbg1", "city": "Nürnberg",
    "server": 4.5101, "ipv4": 0.6, "total": 5.1101, "hourly": 0.008199999999999999,
    "cores": 2, "memory": 4, "traffic_tb": 20, "currency": "EUR"})"));
  EXPECT_EQ(q[0]["options"][2]["type"], "cax11");  // equal total: x86 first
}

}  // namespace
}  // namespace lumacord::core::provision
