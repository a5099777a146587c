// The management targets' request and answer, with a fake list of clients behind them.
#include "relay/special_targets.h"

#include <gtest/gtest.h>

#include <thread>

#include "mux/client_admin.h"
#include "util/encoding.h"

namespace lumacord::relay {
namespace {

using namespace std::chrono_literals;

// Clients in memory; records what it was asked.
class FakeAdmin : public ClientAdmin {
 public:
  Result<std::string> invite(std::string_view name) override {
    calls.push_back("invite " + std::string(name));
    if (name == "Anna") return fail(std::string(mux::kAdminNameTaken));
    return std::string(64, 'k');
  }
  Result<std::vector<Row>> clients() override {
    calls.push_back("clients");
    return std::vector<Row>{{"Anna", 100, 0, 0}, {"Büro <PC>", 200, 300, 2}};
  }
  Status revoke(std::string_view name) override {
    calls.push_back("revoke " + std::string(name));
    if (name != "Anna") return fail(std::string(mux::kAdminUnknown));
    return {};
  }
  std::vector<std::string> calls;
};

TEST(AdminAnswer, RequestsAndAnswers) {
  auto admin = std::make_shared<FakeAdmin>();
  AdminAccess owner{admin, true};
  AdminAccess invited{admin, false};
  const std::string k(64, 'k');
  struct Case {
    std::string_view target;
    std::string request;
    const AdminAccess* access;
    std::string answer;
    const char* call;  // what the fake was asked; nullptr: nothing
  } cases[] = {
      {mux::kInviteTarget, R"({"name":"Ben"})", &owner,
       R"({"key":")" + k + R"(","name":"Ben","ok":true})", "invite Ben"},
      {mux::kInviteTarget, R"( {"name":"Anna"} )", &owner, R"({"error":"taken","ok":false})",
       "invite Anna"},
      {mux::kClientsTarget, "{}", &owner,
       R"({"clients":[{"created":100,"last":0,"name":"Anna","sessions":0},)"
       R"({"created":200,"last":300,"name":"Büro \u003cPC\u003e","sessions":2}],"ok":true})",
       "clients"},
      {mux::kRevokeTarget, R"({"name":"Anna"})", &owner, R"({"ok":true})", "revoke Anna"},
      {mux::kRevokeTarget, R"({"name":"Cleo"})", &owner, R"({"error":"unknown","ok":false})",
       "revoke Cleo"},
      // An invited key may do none of it, whatever it sends.
      {mux::kInviteTarget, R"({"name":"Ben"})", &invited, R"({"error":"owner","ok":false})",
       nullptr},
      {mux::kClientsTarget, "{}", &invited, R"({"error":"owner","ok":false})", nullptr},
      {mux::kRevokeTarget, R"({"name":"Anna"})", &invited, R"({"error":"owner","ok":false})",
       nullptr},
      {mux::kRevokeTarget, "garbage", &invited, R"({"error":"owner","ok":false})", nullptr},
      // Requests that are not one.
      {mux::kInviteTarget, "", &owner, R"({"error":"request","ok":false})", nullptr},
      {mux::kInviteTarget, "[]", &owner, R"({"error":"request","ok":false})", nullptr},
      {mux::kInviteTarget, "{}", &owner, R"({"error":"request","ok":false})", nullptr},
      {mux::kInviteTarget, R"({"name":7})", &owner, R"({"error":"request","ok":false})", nullptr},
      {mux::kRevokeTarget, R"({"name":"Anna"} {})", &owner, R"({"error":"request","ok":false})",
       nullptr},
      {"lumacord:down", "{}", &owner, R"({"error":"request","ok":false})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.request);
    admin->calls.clear();
    EXPECT_EQ(adminAnswer(c.target, c.request, *c.access), c.answer + "\n");
    EXPECT_EQ(admin->calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
  }
  // A relay that keeps no invited keys says so to an owner.
  EXPECT_EQ(adminAnswer(mux::kClientsTarget, "{}", AdminAccess{nullptr, true}),
            R"({"error":"store","ok":false})"
            "\n");
}

// Reads the whole answer of a management connection.
std::string answerOf(net::Conn& c) {
  c.setReadDeadline(net::deadlineIn(5s));
  std::string out;
  std::uint8_t buf[7];  // small reads: the answer comes in pieces
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(AdminConn, AnswersAtTheLineEndOrTheHalfClose) {
  auto admin = std::make_shared<FakeAdmin>();
  AdminAccess owner{admin, true};
  // The request line in two pieces; what follows its line feed is not read as a request.
  auto c = specialTarget(mux::kRevokeTarget, owner);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(asBytes(R"({"name":)")));
  ASSERT_TRUE((*c)->write(asBytes("\"Anna\"}\n{\"name\":\"Ben\"}\n")));
  EXPECT_EQ(answerOf(**c), "{\"ok\":true}\n");
  EXPECT_EQ(admin->calls, std::vector<std::string>{"revoke Anna"});

  // Without a line feed the half-close ends the request.
  c = specialTarget(mux::kClientsTarget, owner);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(asBytes("{}")));
  ASSERT_TRUE((*c)->closeWrite());
  EXPECT_TRUE(answerOf(**c).starts_with(R"({"clients":[)"));

  // A reader waits for the request (until its deadline).
  c = specialTarget(mux::kClientsTarget, owner);
  ASSERT_TRUE(c);
  (*c)->setReadDeadline(net::deadlineIn(50ms));
  std::uint8_t b[8];
  auto r = (*c)->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));

  // Too long a request is refused without being looked at.
  admin->calls.clear();
  c = specialTarget(mux::kInviteTarget, owner);
  ASSERT_TRUE(c);
  std::string big = R"({"name":")" + std::string(mux::kMaxAdminRequestBytes, 'x') + "\"}\n";
  ASSERT_TRUE((*c)->write(asBytes(big)));
  EXPECT_EQ(answerOf(**c), R"({"error":"request","ok":false})"
                           "\n");
  EXPECT_TRUE(admin->calls.empty());
  c = specialTarget(mux::kInviteTarget, AdminAccess{admin, false});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(asBytes(big)));
  EXPECT_EQ(answerOf(**c), R"({"error":"owner","ok":false})"
                           "\n");

  // Closing wakes a waiting reader.
  c = specialTarget(mux::kClientsTarget, owner);
  ASSERT_TRUE(c);
  net::Conn* conn = c->get();
  std::thread closer([conn] {
    std::this_thread::sleep_for(20ms);
    conn->close();
  });
  EXPECT_FALSE(conn->read(b));
  closer.join();
}

}  // namespace
}  // namespace lumacord::relay
