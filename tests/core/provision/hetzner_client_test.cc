/*
 * Checks what a HetznerClient sends and how each kind of answer comes back to the caller: as a
 * decoded body, an error text or an API error code. A test queues scripted replies on a
 * HetznerFake under a method and path pattern, makes a call, then compares the requests the fake
 * recorded and the waits the clock recorded. Replies must be queued before the call that should
 * meet them; once the queue is used up, the fake answers from its defaults. The recorded waits
 * show whether a call was repeated, so tests that expect a single attempt also expect an empty
 * list. The last test needs no server and covers the conversion of decimal price text.
 */
#include "core/provision/hetzner_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/tcp.h"
#include "provision_fixture.h"

namespace lumacord::core::provision {
namespace {

using namespace testing;
using nlohmann::json;

class HzTest : public ::testing::Test {
 protected:
  // Calls GET /pricing and keeps the decoded body.
  HzStatus getPricing(json* into = nullptr) {
    // This decoder accepts whatever body it is handed, so an error returned from this helper comes
    // from the client and not from the test.
    return api_.hz("tok", "GET", "/pricing", nullptr, [&](const json& body) -> Status {
      if (into != nullptr) *into = body;
      return {};
    });
  }

  HetznerFake fake_;
  JumpClock clock_;
  // Declared last because its options are built from the fake and the clock. Members are
  // constructed in declaration order and destroyed in reverse, so both outlive the client.
  HetznerClient api_{clientOptions(fake_, clock_)};
};

TEST_F(HzTest, EveryRequestCarriesTheHeaders) {
  fake_.queue("POST /servers", {HttpReply::json(201, json::object())});
  fake_.queue("DELETE /servers/{id}", {HttpReply{204, ""}});
  json req = {{"name", "x"}, {"n", 1}};
  ASSERT_TRUE(api_.hz("tok-1", "POST", "/servers", &req));
  ASSERT_TRUE(api_.hz("tok-1", "DELETE", "/servers/4711"));
  // Nothing is queued for this path, so the fake gives its default pricing answer. The call passes
  // neither a request body nor a decoder.
  ASSERT_TRUE(api_.hz("tok-1", "GET", "/pricing"));
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/servers");
  EXPECT_EQ(json::parse(reqs[0].body), req);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/servers/4711");
  // A call without a body pointer sends an empty body, yet the loop below still expects the JSON
  // content type on it.
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "GET");
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Lumacord/1.0.0");
    // With an Expect: 100-continue header, a client may hold its body back until an interim answer
    // arrives.
    EXPECT_EQ(r.header("Expect"), "");
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

// Every kind of HTTP answer ends the attempts at once and maps to one error, in the order
// of the error table.
TEST_F(HzTest, AnswersAndTheirErrors) {
  struct Case {
    const char* name;
    HttpReply reply;
    // When false, the call gets a null decoder. A 200 answer that is not JSON then still counts as
    // success.
    bool decoder;
    std::string text;  // empty: success
    // The API error code to expect. Empty means that isApiError() must be false as well, as for a
    // 401, where the token message replaces the code.
    std::string code;
  };
  // The message is made 100 characters long so that the cut-off case loses the end of its JSON.
  // The code not_found must then not be reported, and only the status number remains.
  const std::string bigNotFound = HttpReply::apiError(404, "not_found", std::string(100, 'm')).body;
  const Case cases[] = {
      {"401", HttpReply::apiError(401, "unauthorized", "unable"), true, std::string(kBadToken), ""},
      {"403 with an API error", HttpReply::apiError(403, "forbidden", "no"), true,
       std::string(kBadToken), ""},
      {"404 not_found", HttpReply::apiError(404, "not_found", "server not found"), true,
       "Hetzner: server not found (not_found)", "not_found"},
      {"503 with a code is not repeated", HttpReply::apiError(503, "unavailable", "later"), true,
       "Hetzner: later (unavailable)", "unavailable"},
      {"422 empty body", HttpReply{422, ""}, true, "Hetzner meldet Fehler 422", ""},
      {"500 not JSON", HttpReply{500, "<html>oops</html>"}, true, "Hetzner meldet Fehler 500", ""},
      {"500 empty code", HttpReply::apiError(500, "", "x"), true, "Hetzner meldet Fehler 500", ""},
      {"error of the wrong shape", HttpReply{500, R"({"error":"boom"})"}, true,
       "Hetzner meldet Fehler 500", ""},
      {"302 is not followed", HttpReply{302, ""}, true, "Hetzner meldet Fehler 302", ""},
      {"404 body cut off", HttpReply{404, bigNotFound, false, {}, 20}, true,
       "Hetzner meldet Fehler 404", ""},
      {"200 not JSON", HttpReply{200, "{nope"}, true, "Antwort von Hetzner nicht lesbar", ""},
      {"200 wrong member type", HttpReply{200, R"({"pricing":[]})"}, true,
       "Antwort von Hetzner nicht lesbar", ""},
      {"200 not JSON, nothing to decode", HttpReply{200, "{nope"}, false, "", ""},
      {"204 empty with a record", HttpReply{204, ""}, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case lets the request count below start at zero. The clock is shared, so
    // the single check after the loop covers the waits of the whole table.
    HetznerFake fake;
    HetznerClient api(clientOptions(fake, clock_));
    fake.queue("GET /pricing", {c.reply});
    bool decoded = false;
    HzDecoder decode = [&](const json& body) -> Status {
      decoded = true;
      // Fails only when the member is present with the wrong type, as in {"pricing":[]}, so this
      // case tests an error raised by the decoder itself.
      if (body.contains("pricing") && !body["pricing"].is_object()) {
        return fail("\"pricing\" ist kein Objekt");
      }
      return {};
    };
    auto r = api.hz("tok", "GET", "/pricing", nullptr, c.decoder ? decode : nullptr);
    EXPECT_EQ(fake.requests().size(), 1u);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().text;
      // The two successful cases have nothing to decode: one passes no decoder, the other has an
      // empty 204 body, for which the decoder must not run.
      EXPECT_FALSE(decoded);
      continue;
    }
    ASSERT_FALSE(r);
    // Only the beginning is compared, because an unreadable answer may carry further detail after
    // the fixed text.
    EXPECT_EQ(r.error().text.substr(0, c.text.size()), c.text) << r.error().text;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().isApiError(), !c.code.empty());
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(HzTest, GetIsRepeatedUntilAResponseArrives) {
  // Two dropped connections use up the queue, so the third request meets the default pricing
  // answer.
  fake_.queue("GET /pricing", {HttpReply::dropped(), HttpReply::dropped()});
  json body;
  ASSERT_TRUE(getPricing(&body));
  EXPECT_EQ(body, HetznerFake::defaultPricing());  // decoded from the third answer
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1500ms, 3000ms}));
}

TEST_F(HzTest, GetGivesUpAfterThreeAttempts) {
  fake_.queue("GET /pricing", {HttpReply::dropped(), HttpReply::dropped(), HttpReply::dropped()});
  auto r = getPricing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kUnreachable);
  EXPECT_FALSE(r.error().isApiError());
  EXPECT_EQ(fake_.requests().size(), 3u);
  // Three attempts have two waits between them, 1.5 s and then 3 s. There is no wait after the
  // last failure.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1500ms, 3000ms}));
}

TEST_F(HzTest, PostIsNeverRepeated) {
  // A lost answer does not tell whether the server was created, so repeating the POST could rent a
  // second one. The default answer would be ready for a second attempt, which makes an unwanted
  // repeat show up as success.
  fake_.queue("POST /servers", {HttpReply::dropped()});
  json req = json::object();
  auto r = api_.hz("tok", "POST", "/servers", &req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kUnreachable);
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(HzTest, RefusedConnections) {
  // A port that was free a moment ago: connections are refused.
  std::string addr;
  {
    // Port 0 lets the system choose a free port. The address is copied out before the block ends,
    // because the listener is gone afterwards.
    auto l = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->address();
  }
  auto opts = clientOptions(fake_, clock_);
  opts.baseUrl = "https://" + addr + "/v1";
  HetznerClient api(opts);
  json req = json::object();
  auto post = api.hz("tok", "POST", "/servers", &req);
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().text, kUnreachable);
  EXPECT_TRUE(clock_.sleeps().empty());  // at once: no second attempt
  // Unlike the POST, a DELETE is repeated, since deleting the same server twice leaves the same
  // result. The POST added no waits, so the list below belongs to this call alone.
  auto del = api.hz("tok", "DELETE", "/servers/1");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text, kUnreachable);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1500ms, 3000ms}));
}

// The token travels in a header: a base URL that is not https is refused before anything
// is sent, whatever the method.
TEST_F(HzTest, ABaseThatIsNotHttpsIsRefusedBeforeAnyRequest) {
  auto l = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<int> connections = 0;
  // Counts connections at the TCP level, so even an attempt that sends no complete request would
  // be noticed. The loop ends when the listener is closed below.
  std::thread acceptor([&] {
    while ((*l)->accept()) ++connections;
  });
  const std::string addr = (*l)->address();
  // Covers plain HTTP in both letter cases, another scheme, an address without a scheme and an
  // empty base.
  for (const std::string& base : {"http://" + addr + "/v1", "HTTP://" + addr + "/v1",
                                  "ftp://" + addr + "/v1", addr + "/v1", std::string()}) {
    SCOPED_TRACE(base);
    auto opts = clientOptions(fake_, clock_);
    opts.baseUrl = base;
    HetznerClient api(opts);
    json req = json::object();
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto r = api.hz("tok", method, "/servers", std::string(method) == "POST" ? &req : nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, kNotHttps);
    }
  }
  (*l)->close();
  // The listener has to be closed first, or accept() would keep the thread waiting. Reading the
  // counter after the join includes every connection that was accepted.
  acceptor.join();
  EXPECT_EQ(connections, 0);
  EXPECT_TRUE(clock_.sleeps().empty());  // refused at once, not retried
  // The https fake itself is served as before.
  fake_.queue("GET /pricing", {HttpReply::json(200, json::object())});
  EXPECT_TRUE(getPricing());
}

TEST_F(HzTest, ASlowAnswerCountsAsNone) {
  // The attempt limit must leave room for a TLS handshake on a loaded machine under the
  // sanitizers; the slow answer lies far beyond it (cut short when the fake stops).
  HetznerClient api(clientOptions(fake_, clock_, 2s));
  HttpReply slow = HttpReply::json(200, {{"pricing", json::object()}});
  slow.delay = 60s;
  // Queued once, so the first attempt runs into the 2 s limit and the repeat gets the default
  // answer.
  fake_.queue("GET /pricing", {slow});
  ASSERT_TRUE(api.hz("tok", "GET", "/pricing"));  // the second attempt answers at once
  EXPECT_EQ(fake_.requests().size(), 2u);

  fake_.queue("POST /servers", {slow});
  json req = json::object();
  auto r = api.hz("tok", "POST", "/servers", &req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kUnreachable);
  // Two requests came from the GET above and one from this POST, so the timed-out POST was not
  // repeated.
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(HzTest, AtMostEightMebibytesOfABodyAreRead) {
  // Builds a JSON object of exactly the given size. The opening takes 6 bytes and the ending 2, so
  // a total of 20 gives 12 letters between them.
  auto bodyOf = [](size_t total) {
    std::string b = R"({"a":")";
    b.append(total - b.size() - 2, 'x');
    return b + "\"}";
  };
  for (auto [size, ok] : {std::pair{HetznerClient::kBodyLimit, true},
                          std::pair{HetznerClient::kBodyLimit + 1, false}}) {
    SCOPED_TRACE(size);
    fake_.queue("GET /pricing", {HttpReply{200, bodyOf(size)}});
    json body;
    auto r = getPricing(&body);
    EXPECT_EQ(r.has_value(), ok) << (r ? "" : r.error().text);
    if (ok) {
      // The 8 bytes subtracted are the JSON around the value, 6 before it and 2 after it.
      EXPECT_EQ(body["a"].get_ref<const std::string&>().size(), size - 8);
    }
  }
}

TEST_F(HzTest, TheServerCertificateIsVerified) {
  auto opts = clientOptions(fake_, clock_);
  opts.caFile.clear();  // the test CA is not trusted now
  HetznerClient untrusting(opts);
  auto r = untrusting.hz("tok", "GET", "/pricing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kUnreachable);
  EXPECT_TRUE(fake_.requests().empty());  // no request got through the handshake

  opts.caFile = "/nonexistent/ca.pem";
  HetznerClient broken(opts);
  r = broken.hz("tok", "GET", "/pricing");
  ASSERT_FALSE(r);
  // A CA file that cannot be loaded must name the setting to correct, and not look like an
  // unreachable server.
  EXPECT_NE(r.error().text.find("LUMACORD_CA_FILE"), std::string::npos) << r.error().text;
}

TEST_F(HzTest, ATokenThatWouldForgeHeadersIsRejected) {
  // A line break would end the Authorization header and turn the rest of the token into a header
  // of its own. The last token needs its explicit length, as the literal would otherwise end at
  // the zero byte.
  for (std::string token :
       {std::string("abc\r\nX-Evil: 1"), std::string("abc\ndef"), std::string("a\0b", 3)}) {
    auto r = api_.hz(token, "GET", "/pricing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kBadToken);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HzTest, ConcurrentCallsShareTheClient) {
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // Each call decodes into its own local body, so the threads share just the fixture and the
    // atomic counter. Four threads with three calls each must give 12 successes.
    callers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        json body;
        if (getPricing(&body) && body == HetznerFake::defaultPricing()) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(fake_.requests().size(), 12u);
}

TEST(Pf, ParsesDecimalTextOrGivesZero) {
  struct Case {
    std::string text;
    double want;
  };
  // The expected values allow surrounding whitespace, a sign and an exponent. Trailing text, a
  // decimal comma, non-finite words and 1e400, which is too large for a double, all give 0, so a
  // result of 0 does not tell bad text from a real zero.
  for (const auto& c : std::vector<Case>{{"4.5101000000", 4.5101},
                                         {"  0.6000000000 \n", 0.6},
                                         {"+2.5", 2.5},
                                         {"-1", -1},
                                         {"1e3", 1000},
                                         {"", 0},
                                         {"   ", 0},
                                         {"abc", 0},
                                         {"1.5 EUR", 0},
                                         {"1,5", 0},
                                         {"NaN", 0},
                                         {"inf", 0},
                                         {"1e400", 0}}) {
    SCOPED_TRACE(c.text);
    // The comparison is exact, so the parsed value must be the same double as the literal.
    EXPECT_EQ(pf(c.text), c.want);
  }
}

}  // namespace
}  // namespace lumacord::core::provision
