// The app's server as a browser (or a hostile page) meets it: real HTTP on loopback through
// cpp-httplib's client, with a recorder in place of the core.
#include "frontend/app_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "e2e/temp_dir.h"
#include "util/file.h"

namespace lumacord::frontend {
namespace {

using namespace std::chrono_literals;

// Has the same form as a one-time code, 32 hex digits, so when it is refused as a code the reason
// cannot be its shape.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
const std::string kSession = std::string("lumacord_token=") + kToken;

const Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><p>Seite</p>"},
    {"/js/main.js", "text/javascript; charset=utf-8", "export {};"},
};

// Starts a real server on a port of its own for each test and records what would have gone to the
// core. A test passes the server's checks by sending kSession as cookie and origin_ as Origin, and
// leaves one out to see the refusal.
class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppServerOptions o;
    o.token = kToken;
    o.hub = &hub_;
    o.codes = &codes_;
    o.assets = kAssets;
    // Small enough that the 5000-character import code in the hostile cases exceeds it.
    o.maxBodyBytes = 4096;
    // The recorder locks because the server handles requests on its own threads while the test
    // reads sent_ from another.
    o.sendCommand = [this](const std::string& line) -> Status {
      std::lock_guard lock(mu_);
      sent_.push_back(line);
      return {};
    };
    o.onQuit = [this] {
      std::lock_guard lock(mu_);
      ++quits_;
    };
    // The folders cfg/autostart are not created here, so switching the entry on has to create
    // them.
    entry_ = dir_ / "cfg/autostart/lumacord.desktop";
    o.autostart = Autostart(entry_, "/usr/bin/lumacord");
    auto s = AppServer::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
    port_ = server_->port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  // A new client for each call means a new connection, so no request depends on what an earlier
  // one left behind. The timeout turns a hanging server into a failed test after ten seconds.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  // The code of a fresh address, checked to be of the printed form.
  std::string freshCode() {
    std::smatch m;
    std::string url = server_->oneTimeUrl();
    static const std::regex kForm(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))");
    EXPECT_TRUE(std::regex_match(url, m, kForm)) << url;
    EXPECT_EQ(m[1], std::to_string(port_));
    // The match refers into url, so the code is copied out as a string here, before url goes away.
    return m[2];
  }

  // The headers form a multimap, so extra adds to Origin and Cookie and does not replace them.
  httplib::Result postCommand(const std::string& body, httplib::Headers extra = {}) {
    httplib::Headers h = {{"Origin", origin_}, {"Cookie", kSession}};
    for (auto& [k, v] : extra) h.emplace(k, v);
    return client().Post("/api/command", h, body, "application/json");
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // Judges by whether the file can be read, not by what the server says about it.
  bool entryExists() { return readFile(entry_).has_value(); }

  lumacord::testing::TempDir dir_;
  std::string entry_;
  EventHub hub_;
  // Moved by hand, so a code can expire without waiting. It has to be declared before codes_,
  // which is built from it.
  ManualClock clock_;
  OneTimeCodes codes_{clock_};
  std::unique_ptr<AppServer> server_;
  int port_ = 0;
  std::string origin_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  int quits_ = 0;
};

TEST_F(AppServerTest, AOneTimeCodeLoadsThePageOnceAndThenTheSessionLivesInAStrictCookie) {
  auto c = client();
  auto bare = c.Get("/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  EXPECT_EQ(bare->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(bare->body.find("Diese Adresse gilt nicht"), std::string::npos) << bare->body;
  EXPECT_EQ(c.Get("/?token=wrong")->status, 403);
  EXPECT_EQ(c.Get("/js/main.js")->status, 403);
  // The session's secret is no code, and no request carries it in its address.
  EXPECT_EQ(c.Get(std::string("/?token=") + kToken)->status, 403);
  EXPECT_EQ(c.Get(std::string("/js/main.js?token=") + kToken)->status, 403);

  std::string code = freshCode();
  // A wrong guess that shares 31 characters with the code is refused, and the next request shows
  // that it did not use up the real code.
  EXPECT_EQ(c.Get("/?token=" + code.substr(0, 31) + "x")->status, 403);
  auto first = c.Get("/?token=" + code);
  ASSERT_TRUE(first);
  // The redirect to "/" takes the code out of the browser's address, and from then on the cookie
  // carries the session.
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  std::string cookie = first->get_header_value("Set-Cookie");
  // HttpOnly keeps scripts from reading the session, and SameSite=Strict keeps browsers from
  // sending it with requests that other sites start.
  EXPECT_EQ(cookie,
            std::string("lumacord_token=") + kToken + "; Path=/; HttpOnly; SameSite=Strict");

  struct Refused {
    const char* what;
    // A function, so that each code is made when its row is reached. The clock is therefore moved
    // only after the "used" row has been checked.
    std::function<std::string()> code;
    const char* text;
  };
  const Refused refused[] = {
      {"used", [&] { return code; }, "schon benutzt"},
      {"expired",
       [&] {
         std::string late = freshCode();
         // Advances by exactly the validity, which pins the boundary: a code is already expired at
         // that moment.
         clock_.advance(OneTimeCodes::kValidity);
         return late;
       },
       "abgelaufen"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    auto again = c.Get("/?token=" + r.code());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403);
    EXPECT_FALSE(again->has_header("Set-Cookie"));
    EXPECT_NE(again->body.find(r.text), std::string::npos) << again->body;
  }
  // A browser with the session that opens an old address again just gets the page.
  auto old = c.Get("/?token=" + code, {{"Cookie", kSession}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 303);
  EXPECT_EQ(old->get_header_value("Location"), "/");
  EXPECT_FALSE(old->has_header("Set-Cookie"));

  // The session has to be found among other cookies, not only when it stands alone.
  httplib::Headers withCookie = {{"Cookie", "other=1; lumacord_token=" + std::string(kToken)}};
  auto page = c.Get("/", withCookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><p>Seite</p>");
  auto js = c.Get("/js/main.js", withCookie);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A missing file is a 404 only for someone with the session; without it, the checks above got
  // 403 even for a file that exists.
  EXPECT_EQ(c.Get("/nothing.js", withCookie)->status, 404);
}

TEST_F(AppServerTest, EveryAnswerCarriesAStrictContentSecurityPolicy) {
  auto c = client();
  // With and without the session, these paths cover pages that are served, a missing file and
  // refusals, since an error page needs the policy as much as the real one.
  for (const std::string path : {"/", "/js/main.js", "/nothing"}) {
    SCOPED_TRACE(path);
    for (bool session : {true, false}) {
      auto r = session ? c.Get(path, {{"Cookie", kSession}}) : c.Get(path);
      ASSERT_TRUE(r);
      std::string csp = r->get_header_value("Content-Security-Policy");
      EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
      EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
      // Rules out 'unsafe-inline' and 'unsafe-eval' alike, wherever in the policy they might
      // appear.
      EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(AppServerTest, HostileRequestsAreRefusedAndReachNoCore) {
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
  };
  const std::string port = std::to_string(port_);
  const std::string ok = R"({"cmd":"speedtest"})";
  // Each row spoils one aspect of an otherwise valid command, so the status shows which check
  // refused it: 403 for session, Host or Origin, 415 for the content type, 400 for the content and
  // 413 for the size. The foreign Host stands for DNS rebinding, where a hostile name resolves to
  // loopback. The "raw line" row tries to slip a second command in after a newline, which would
  // matter because the core reads one command per line.
  const std::vector<Case> cases = {
      {"no token", "/api/command", {{"Origin", origin_}}, ok, "application/json", 403},
      {"wrong token",
       "/api/command",
       {{"Origin", origin_}, {"Cookie", "lumacord_token=x"}},
       ok,
       "application/json",
       403},
      {"token in the address",
       std::string("/api/command?token=") + kToken,
       {{"Origin", origin_}},
       ok,
       "application/json",
       403},
      {"rebinding Host",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}, {"Host", "evil.example:" + port}},
       ok,
       "application/json",
       403},
      {"Host with other port",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}, {"Host", "127.0.0.1:1"}},
       ok,
       "application/json",
       403},
      {"no Origin", "/api/command", {{"Cookie", kSession}}, ok, "application/json", 403},
      {"cross-origin",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", "http://evil.example"}},
       ok,
       "application/json",
       403},
      {"other port's origin",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", "http://127.0.0.1:1"}},
       ok,
       "application/json",
       403},
      {"form post",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}},
       "cmd=speedtest",
       "application/x-www-form-urlencoded",
       415},
      {"unknown command",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}},
       R"({"cmd":"rm -rf"})",
       "application/json",
       400},
      {"wrongly typed member",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}},
       R"({"cmd":"boost","on":"true"})",
       "application/json",
       400},
      {"raw line",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}},
       "{\"cmd\":\"speedtest\"}\n{\"cmd\":\"quit\"}",
       "application/json",
       400},
      {"oversized body",
       "/api/command",
       {{"Cookie", kSession}, {"Origin", origin_}},
       R"({"cmd":"import","code":")" + std::string(5000, 'a') + "\"}",
       "application/json",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A Host given in the headers is sent in place of the client's own, which is what makes the
    // Host rows possible.
    auto r = client().Post(c.path.c_str(), c.headers, c.body, c.type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // Checked after all rows, because a refusal status alone would not show that the command was
  // held back from the core.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(AppServerTest, ACheckedCommandReachesTheCoreAsOneLine) {
  // The members are in the wrong order on purpose: the core receives "cmd" first, which shows that
  // the line is written anew from the checked values and not copied from the body.
  auto r = postCommand(R"({"on":true,"cmd":"boost"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // The same command from the page opened as localhost.
  auto l = client().Post("/api/command",
                         {{"Cookie", kSession},
                          {"Origin", "http://localhost:" + std::to_string(port_)},
                          {"Host", "localhost:" + std::to_string(port_)}},
                         R"({"cmd":"link","name":"en0","on":false})", "application/json");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 202);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"cmd":"boost","on":true})",
                                              R"({"cmd":"link","name":"en0","on":false})"}));
  // "quit" ends the app, which ends the core in order; it is not passed on by itself.
  EXPECT_EQ(postCommand(R"({"cmd":"quit"})")->status, 202);
  EXPECT_EQ(quits_, 1);
  // Still the two earlier commands, so quitting added no line for the core.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(AppServerTest, TheEventStreamReplaysThenFollowsInOrder) {
  // Published before anyone listens, and in the opposite order to the one expected below: the
  // replay sends the state first and the stats after it.
  hub_.publish(R"({"ev":"stats","down":1})");
  hub_.publish(R"({"ev":"state","boost":true})");
  std::string received;
  std::mutex mu;
  std::condition_variable cv;
  // The request blocks for as long as the stream lasts, so it runs on a thread of its own and
  // passes the text over under the mutex.
  std::thread reader([&] {
    client().Get("/events", {{"Cookie", kSession}}, [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      cv.notify_all();
      // Returning false makes the client drop the connection, so the reader ends itself once "bye"
      // has arrived.
      return received.find("\"bye\"") == std::string::npos;
    });
  });
  auto waitFor = [&](const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return received.find(what) != std::string::npos; });
  };
  // The stats event is the last of the replay, so once it is here the following events are known
  // to arrive live.
  ASSERT_TRUE(waitFor("\"stats\""));
  hub_.publish(R"({"ev":"toast","msg":"a"})");
  hub_.publish(R"({"ev":"bye"})");
  ASSERT_TRUE(waitFor("\"bye\""));
  // After the join no other thread touches received, so it can be compared without the lock.
  reader.join();
  EXPECT_EQ(received,
            "retry: 1000\n\n"
            "data: {\"ev\":\"state\",\"boost\":true}\n\n"
            "data: {\"ev\":\"stats\",\"down\":1}\n\n"
            "data: {\"ev\":\"toast\",\"msg\":\"a\"}\n\n"
            "data: {\"ev\":\"bye\"}\n\n");
}

TEST_F(AppServerTest, TheStreamEndsWhenTheServerStops) {
  std::atomic<bool> ended = false;
  std::thread reader([&] {
    // This receiver never asks to stop, so only the server can end the request.
    client().Get("/events", {{"Cookie", kSession}}, [&](const char*, size_t) { return true; });
    ended = true;
  });
  while (hub_.subscribers() == 0) std::this_thread::sleep_for(5ms);
  // The test first waits for a subscriber, so stop() meets an open stream and not a request that
  // has yet to arrive. If stop() left the stream open, the join would not return.
  server_->stop();
  reader.join();
  EXPECT_TRUE(ended);
}

TEST_F(AppServerTest, TheLoginEntryIsShownWrittenAndRemoved) {
  auto get = [&] { return client().Get("/api/autostart", {{"Cookie", kSession}}); };
  auto set = [&](const std::string& body) {
    return client().Post("/api/autostart", {{"Origin", origin_}, {"Cookie", kSession}}, body,
                         "application/json");
  };
  auto r = get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Before anything is written the entry is available but off, and asking for it does not create
  // the file.
  EXPECT_EQ(r->body, R"({"available":true,"enabled":false})");

  r = set(R"({"enabled":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"available":true,"enabled":true})");
  // Compares the file on disk with the text generated for the same program, so the answer's
  // "enabled" is backed by a real entry.
  EXPECT_EQ(readFile(entry_), autostartEntry("/usr/bin/lumacord").value());
  EXPECT_EQ(get()->body, R"({"available":true,"enabled":true})");

  r = set(R"({"enabled":false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"available":true,"enabled":false})");
  // Switching off deletes the file; it does not leave a disabled entry behind.
  EXPECT_FALSE(entryExists());
}

TEST_F(AppServerTest, TheLoginEntryKeepsTheAppsChecksAndTakesOnlyAFlag) {
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
  };
  const std::string on = R"({"enabled":true})";
  // The first rows repeat the session, Host, Origin and content type checks for this address. The
  // others vary the body: only an object with a boolean "enabled" and nothing else is accepted.
  // The extra "program" member has to be refused, not ignored, so that a page cannot choose what
  // starts at login.
  const std::vector<Case> cases = {
      {"no token", "/api/autostart", {{"Origin", origin_}}, on, "application/json", 403},
      {"token in the address",
       std::string("/api/autostart?token=") + kToken,
       {{"Origin", origin_}},
       on,
       "application/json",
       403},
      {"rebinding Host",
       "/api/autostart",
       {{"Cookie", kSession},
        {"Origin", origin_},
        {"Host", "evil.example:" + std::to_string(port_)}},
       on,
       "application/json",
       403},
      {"no Origin", "/api/autostart", {{"Cookie", kSession}}, on, "application/json", 403},
      {"cross-origin",
       "/api/autostart",
       {{"Cookie", kSession}, {"Origin", "http://evil.example"}},
       on,
       "application/json",
       403},
      {"form post",
       "/api/autostart",
       {{"Cookie", kSession}, {"Origin", origin_}},
       "enabled=true",
       "application/x-www-form-urlencoded",
       415},
      {"not JSON",
       "/api/autostart",
       {{"Cookie", kSession}, {"Origin", origin_}},
       "{",
       "application/json",
       400},
      {"a text",
       "/api/autostart",
       {{"Cookie", kSession}, {"Origin", origin_}},
       R"({"enabled":"true"})",
       "application/json",
       400},
      {"a path besides",
       "/api/autostart",
       {{"Cookie", kSession}, {"Origin", origin_}},
       R"({"enabled":true,"program":"/tmp/evil"})",
       "application/json",
       400},
      {"no flag",
       "/api/autostart",
       {{"Cookie", kSession}, {"Origin", origin_}},
       "{}",
       "application/json",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client().Post(c.path.c_str(), c.headers, c.body, c.type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Checked for each row, so a request that is refused but still writes the file is caught at
    // the row that did it.
    EXPECT_FALSE(entryExists());
  }
  EXPECT_EQ(client().Get("/api/autostart")->status, 403);  // reading needs the token too
}

TEST(AppServerAutostart, WithoutALoginEntryThePageLearnsWhy) {
  EventHub hub;
  ManualClock clock;
  OneTimeCodes codes(clock);
  AppServerOptions o;
  o.token = kToken;
  o.hub = &hub;
  o.codes = &codes;
  // An error in place of the entry does not keep the server from starting; its text is passed on
  // to the page.
  o.autostart = fail("Mit der Anmeldung starten gibt es auf dem Mac noch nicht");
  auto s = AppServer::start(std::move(o));
  ASSERT_TRUE(s) << s.error().text;
  httplib::Client c("127.0.0.1", (*s)->port());
  auto r = c.Get("/api/autostart", {{"Cookie", kSession}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compared as parsed JSON, so the order of the members does not matter.
  EXPECT_EQ(
      nlohmann::json::parse(r->body),
      (nlohmann::json{{"available", false},
                      {"enabled", false},
                      {"error", "Mit der Anmeldung starten gibt es auf dem Mac noch nicht"}}));
  std::string origin = "http://127.0.0.1:" + std::to_string((*s)->port());
  r = c.Post("/api/autostart", {{"Origin", origin}, {"Cookie", kSession}}, R"({"enabled":true})",
             "application/json");
  ASSERT_TRUE(r);
  // The request carries a valid session and origin, so the conflict comes from the unavailable
  // entry and not from an earlier check.
  EXPECT_EQ(r->status, 409);
  (*s)->stop();
}

TEST(AppServerHelpers, HostOriginAndCookie) {
  EXPECT_TRUE(hostAllowed("127.0.0.1:8080", 8080));
  EXPECT_TRUE(hostAllowed("localhost:8080", 8080));
  for (const char* h : {"127.0.0.1", "127.0.0.1:80", "127.0.0.2:8080", "localhost.evil:8080",
                        "evil:8080", "[::1]:8080", ""}) {
    EXPECT_FALSE(hostAllowed(h, 8080)) << h;
  }
  EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", 8080));
  // Scheme and port count as well as the host, and nothing may follow the port. Browsers send
  // "null" for opaque origins such as sandboxed frames, so it must not pass.
  for (const char* o : {"https://127.0.0.1:8080", "http://127.0.0.1:8081", "null", "",
                        "http://127.0.0.1:8080.evil"}) {
    EXPECT_FALSE(originAllowed(o, 8080)) << o;
  }
  EXPECT_EQ(cookieValue("a=1; lumacord_token=xyz; b=2", "lumacord_token"), "xyz");
  // The whole name has to match; a cookie whose name only begins with the wanted one gives an
  // empty value.
  EXPECT_EQ(cookieValue("lumacord_token_x=1", "lumacord_token"), "");
  EXPECT_EQ(cookieValue("", "lumacord_token"), "");
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // A secret that is a prefix of the other is still different, so the length has to count too.
  EXPECT_FALSE(sameSecret("abc", "ab"));
}

}  // namespace
}  // namespace lumacord::frontend
