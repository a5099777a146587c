/*
 * Checks how a proxy request head is turned into the head sent to the origin server. Each case
 * goes through parseRequestHead() and then planForward(), whose target, head and sendContinue are
 * compared with fixed values. The new head is then parsed again, to show that the rewriting kept
 * the body framing.
 */
#include "core/proxy/forward.h"

#include <gtest/gtest.h>

namespace lumacord::core {
namespace {

TEST(PlanForward, RewritesTheHead) {
  struct Case {
    const char* name;
    std::string head;
    std::string target, newHead;
    // Defaults to false, so only a case where the proxy itself answers the Expect field has to set
    // it.
    bool sendContinue = false;
  };
  // The URL decides the host, so "Host: other" gives way to H. The target always names a port,
  // while Host carries one only if the URL did: h becomes "h:80" and "Host: h", but h:8080 stays
  // in both. In the path, the raw bytes C3 BC are escaped and the existing %2F is kept, while the
  // query passes through unchanged.
  const Case cases[] = {
      {"proxy fields dropped, Host first, rest sorted",
       "GET http://H/a?b=1 HTTP/1.1\r\nUser-Agent: t\r\nProxy-Connection: keep-alive\r\n"
       "Accept: */*\r\nProxy-Authorization: Basic eA==\r\nHost: other\r\n\r\n",
       "H:80",
       "GET /a?b=1 HTTP/1.1\r\nHost: H\r\nAccept: */*\r\nUser-Agent: t\r\n"
       "Connection: close\r\n\r\n"},
      {"port kept in Host and target", "HEAD http://h:8080 HTTP/1.0\r\n\r\n", "h:8080",
       "HEAD / HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\n\r\n"},
      {"any scheme goes to port 80", "GET https://h/x HTTP/1.1\r\n\r\n", "h:80",
       "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"IPv6 literal", "GET http://[::1]/ HTTP/1.1\r\n\r\n", "[::1]:80",
       "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"},
      {"escaped path and raw query", "GET http://h/\xc3\xbc%2F?q=a%20b&x=\xc3\xbc HTTP/1.1\r\n\r\n",
       "h:80",
       "GET /%C3%BC%2F?q=a%20b&x=\xc3\xbc HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"connection-bound fields dropped",
       "GET http://h/ HTTP/1.1\r\nConnection: keep-alive, X-Y\r\nKeep-Alive: 5\r\n"
       "Te: trailers\r\n\r\n",
       "h:80", "GET / HTTP/1.1\r\nHost: h\r\nTe: trailers\r\nConnection: close\r\n\r\n"},
      {"several values, one line each in received order",
       "GET http://h/ HTTP/1.1\r\nx-b: 2\r\nX-A: 1\r\nX-B: 1\r\n\r\n", "h:80",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nX-B: 2\r\nX-B: 1\r\nConnection: close\r\n\r\n"},
      {"Expect 100-continue answered by the proxy",
       "POST http://h/up HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", "h:80",
       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", true},
      {"other Expect passed on",
       "POST http://h/up HTTP/1.1\r\nExpect: something\r\nContent-Length: 4\r\n\r\n", "h:80",
       "POST /up HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\n"},
      {"chunked body keeps one Transfer-Encoding",
       "POST http://h/ HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n", "h:80",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"zero length declares nothing", "POST http://h/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "h:80", "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = parseRequestHead(c.head);
    // Stops the whole test on a head that does not parse, since planForward() needs the parsed
    // request.
    ASSERT_TRUE(req) << req.error().text;
    ForwardPlan plan = planForward(*req);
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.head, c.newHead);
    EXPECT_EQ(plan.sendContinue, c.sendContinue);
    // What the origin server receives is itself a head we would accept, with the same framing.
    auto again = parseRequestHead(plan.head);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->chunked, req->chunked);
    // Also covers the dropped "Content-Length: 0": a head without the field must parse to the same
    // length as one that declares zero.
    EXPECT_EQ(again->contentLength, req->contentLength);
  }
}

}  // namespace
}  // namespace lumacord::core
