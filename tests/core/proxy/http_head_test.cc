/*
 * Checks how the proxy reads the head of a request, from single helpers up to a head arriving over
 * a connection. The helpers run through tables of input and expected output. parseRequestHead then
 * gets whole heads as strings, valid, malformed and truncated. readRequestHead comes last:
 * ScriptConn plays the network in pieces of chosen size, so the buffer limit, bytes read ahead and
 * an early end of stream need no socket.
 */
#include "core/proxy/http_head.h"

#include <gtest/gtest.h>

#include "core/proxy/bad_heads.h"
#include "core/proxy/proxy_fixture.h"

namespace lumacord::core {
namespace {

// A letter is raised at the start or after a hyphen and lowered elsewhere, so "1a-2b" stays as it
// is: both letters follow a digit. An underscore does not start a new word.
TEST(CanonicalHeaderKey, FollowsTokenRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-length", "Content-Length"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"proxy-connection", "Proxy-Connection"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      {"1a-2b", "1a-2b"},
      {"has space", "has space"},  // not a token: unchanged
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

// Several colons without brackets mean a bare IPv6 address, which gets brackets before the port is
// added. The end of fe80::1:2 is therefore part of the address and not port 2.
TEST(CompleteHostPort, AddsTheDefaultPortOnlyWhereMissing) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com:443"},
      {"example.com:8443", "example.com:8443"},
      {"10.1.2.3", "10.1.2.3:443"},
      {"::1", "[::1]:443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:80", "[::1]:80"},
      {"fe80::1:2", "[fe80::1:2]:443"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(completeHostPort(in, 443), want) << in;
}

TEST(EscapePath, KeepsValidEscapesAndEscapesTheRest) {
  // Escapes already present keep their spelling, so %2f stays in lower case and is not turned into
  // a slash. New ones use upper-case hex, one per byte: c3 bc becomes %C3%BC.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},         {"/a%2Fb", "/a%2Fb"},
      {"/a%2fb", "/a%2fb"},     {"/!$&'()*+,;=:@[]-._~", "/!$&'()*+,;=:@[]-._~"},
      {"/\xc3\xbc", "/%C3%BC"}, {"/a\"b<c>", "/a%22b%3Cc%3E"},
      {"/a#b", "/a%23b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePath(in), want) << in;
  // A percent sign without two hex digits after it is a failure, not a character to escape.
  for (const char* bad : {"/%", "/%2", "/%zz", "/%2g"}) EXPECT_FALSE(escapePath(bad)) << bad;
}

TEST(ParseRequestHead, ValidHeads) {
  struct Case {
    std::string head;
    TargetForm form;
    std::string method, host, escapedPath, path, query;
    HeaderFields fields;
    bool chunked = false;
    std::int64_t contentLength = 0;
    int minor = 1;
  };
  const Case cases[] = {
      {"GET http://example.com/a?b=1 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
       "accept: */*\r\nHost: ignored\r\n\r\n",
       TargetForm::kAbsolute,
       "GET",
       "example.com",
       "/a",
       "/a",
       "b=1",
       {{"Accept", {"*/*"}}, {"Proxy-Connection", {"keep-alive"}}}},
      {"GET http://h:8080 HTTP/1.0\r\n\r\n",
       TargetForm::kAbsolute,
       "GET",
       "h:8080",
       "/",
       "/",
       "",
       {},
       false,
       0,
       0},
      {"GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", TargetForm::kAbsolute, "GET", "[::1]:8080", "/x",
       "/x", ""},
      {"GET https://h/p/../q HTTP/1.1\r\n\r\n", TargetForm::kAbsolute, "GET", "h", "/p/../q",
       "/p/../q", ""},
      {"GET http://h/\xc3\xbc HTTP/1.1\r\n\r\n", TargetForm::kAbsolute, "GET", "h", "/%C3%BC",
       "/\xc3\xbc", ""},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", TargetForm::kAuthority,
       "CONNECT", "example.com:443", "", "", ""},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", TargetForm::kAuthority, "CONNECT", "example.com", "",
       "", ""},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", TargetForm::kAuthority, "CONNECT",
       "[2001:db8::1]:443", "", "", ""},
      // Only exactly "CONNECT" tunnels; a lower-case method is an ordinary request.
      {"connect /x HTTP/1.1\r\n\r\n", TargetForm::kOrigin, "connect", "", "/x", "/x", ""},
      {"GET /proxy.pac?v=3 HTTP/1.1\r\nHost: 127.0.0.1:18765\r\n\r\n", TargetForm::kOrigin, "GET",
       "127.0.0.1:18765", "/proxy.pac", "/proxy.pac", "v=3"},
      {"GET /proxy%2Epac HTTP/1.1\n\n", TargetForm::kOrigin, "GET", "", "/proxy%2Epac",
       "/proxy.pac", ""},
      {"OPTIONS * HTTP/1.1\r\n\r\n", TargetForm::kOrigin, "OPTIONS", "", "*", "*", ""},
      {"POST http://h/up HTTP/1.1\r\ncontent-length: 5\r\nContent-Length: 5\r\n\r\n",
       TargetForm::kAbsolute,
       "POST",
       "h",
       "/up",
       "/up",
       "",
       {{"Content-Length", {"5", "5"}}},
       false,
       5},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
       TargetForm::kAbsolute,
       "POST",
       "h",
       "/",
       "/",
       "",
       {{"Transfer-Encoding", {"Chunked"}}},
       true},
      {"GET http://h/ HTTP/1.1\r\nx-a: 1\r\nX-A: 2\r\nX-Empty:\r\nX-Pad: \t padded \t\r\n"
       "X-Utf8: gr\xc3\xbc\xc3\x9f\r\n\r\n",
       TargetForm::kAbsolute,
       "GET",
       "h",
       "/",
       "/",
       "",
       {{"X-A", {"1", "2"}},
        {"X-Empty", {""}},
        {"X-Pad", {"padded"}},
        {"X-Utf8", {"gr\xc3\xbc\xc3\x9f"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto req = parseRequestHead(c.head);
    ASSERT_TRUE(req) << req.error().text;
    EXPECT_EQ(req->form, c.form);
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->host, c.host);
    // escapedPath keeps the escape in /proxy%2Epac, while path holds the decoded /proxy.pac. Raw
    // bytes such as c3 bc are escaped in the first and left alone in the second.
    EXPECT_EQ(req->escapedPath, c.escapedPath);
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->query, c.query);
    // Host is not among the fields, and an absolute target wins over it: the first row yields
    // example.com and drops "ignored". Repeated names share one key with their values in order, so
    // two equal Content-Length lines give {"5", "5"} and still a length of 5.
    EXPECT_EQ(req->fields, c.fields);
    EXPECT_EQ(req->chunked, c.chunked);
    EXPECT_EQ(req->contentLength, c.contentLength);
    EXPECT_EQ(req->minorVersion, c.minor);
    EXPECT_EQ(req->size, c.head.size());
  }
}

TEST(ParseRequestHead, RefusesEveryBadHead) {
  for (const auto& b : badHeads()) {
    auto req = parseRequestHead(b.head);
    EXPECT_FALSE(req) << b.why;
  }
}

// Every truncation of a valid head is refused (a head is complete only with its blank line).
TEST(ParseRequestHead, TruncationsNeverParse) {
  std::string head = "POST http://h/a HTTP/1.1\r\nContent-Length: 3\r\nX: y\r\n\r\n";
  // The last round lacks just the final line feed, so a head that ends in CR LF CR must fail as
  // well.
  for (size_t n = 0; n < head.size(); ++n) {
    EXPECT_FALSE(parseRequestHead(head.substr(0, n))) << n;
  }
}

TEST(ReadRequestHead, ConsumesExactlyTheHeadWhateverThePieces) {
  std::string head = "CONNECT h:443 HTTP/1.1\r\nUser-Agent: x\r\n\r\n";
  std::string after = "\x16\x03\x01 greeting";
  std::string all = head + after;
  // One byte at a time, and everything in one piece.
  for (size_t piece : {size_t{1}, size_t{5}, all.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> pieces;
    // The head has 41 bytes and the rest 12. With pieces of 5, the ninth carries the last byte of
    // the head and four bytes that follow it, so the reader receives more than the head.
    for (size_t i = 0; i < all.size(); i += piece) pieces.push_back(all.substr(i, piece));
    ScriptConn conn(pieces);
    net::BufferedReader br(conn, kHeadBufferBytes);
    auto req = readRequestHead(br);
    ASSERT_TRUE(req) << req.error().text;
    EXPECT_EQ(req->host, "h:443");
    EXPECT_EQ(req->size, head.size());
    // How much was read ahead depends on the piece size, so whatever is buffered is compared with
    // the same length of what follows the head.
    EXPECT_EQ(asText(br.bufferedBytes()), std::string_view(after).substr(0, br.buffered()));
    std::string rest(asText(br.takeBuffered()));
    rest += readAll(conn);
    EXPECT_EQ(rest, after);
  }
}

TEST(ReadRequestHead, HeadMustFitTheBuffer) {
  // size must be at least 31, the length of the fixed start and end; below that the unsigned
  // subtraction would wrap round.
  auto headOfSize = [](size_t size) {
    std::string start = "GET http://h/ HTTP/1.1\r\nX: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  struct Case {
    size_t size;
    bool ok;
  };
  for (auto [size, ok] : {Case{kHeadBufferBytes, true}, Case{kHeadBufferBytes + 1, false}}) {
    SCOPED_TRACE(size);
    // The second piece keeps the stream from ending with the head, so the larger head cannot fail
    // merely because of end of stream.
    ScriptConn conn({headOfSize(size), "more"});
    net::BufferedReader br(conn, kHeadBufferBytes);
    EXPECT_EQ(readRequestHead(br).has_value(), ok);
  }
}

TEST(ReadRequestHead, EndOfStreamBeforeTheBlankLineFails) {
  ScriptConn conn({"GET http://h/ HTTP/1.1\r\nX: y\r\n"});
  net::BufferedReader br(conn, kHeadBufferBytes);
  auto req = readRequestHead(br);
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error().is(ErrorKind::kEof)) << req.error().text;
}

}  // namespace
}  // namespace lumacord::core
