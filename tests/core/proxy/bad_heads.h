// Request heads that the proxy must refuse: each is closed without forwarding anything.
// Shared by the parser tests and the listener tests (which check that none is ever routed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumacord::core {

// One head that must be refused, paired with the rule it breaks. The text in why tells the cases
// apart, so a test that loops over the list can name the one that failed.
struct BadHead {
  const char* why;
  // A std::string and not a C string, because some heads contain NUL bytes and need their length
  // kept.
  std::string head;  // complete, blank line included, unless the case is about the end
};

// Builds a new list on each call, so a caller may change its copy. The string literals are needed
// for the heads with a NUL inside: without the s suffix, the conversion from const char* would
// stop at the first NUL, and "X: a\0b" would lose its blank line and test something else.
inline std::vector<BadHead> badHeads() {
  using namespace std::string_literals;
  // Several cases look harmless but are still refused. Two equal lengths in "5, 5" count as a
  // list, and a Content-Length of 0 next to Transfer-Encoding still leaves two statements about
  // where the body ends. 99999999999999999999 exceeds the 64-bit maximum of 18446744073709551615,
  // so it must not wrap to a smaller length. Escapes in a host are judged by what they decode to:
  // %0D%0A would put a line break into the host name. Port 99999 is above the limit of 65535.
  return {
      {"empty request line", "\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n"},
      {"two-digit minor version", "GET / HTTP/1.10\r\n\r\n"},
      {"trailing text after version", "GET / HTTP/1.1 x\r\n\r\n"},
      {"empty method", " / HTTP/1.1\r\n\r\n"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n"},
      {"two blanks before target", "GET  / HTTP/1.1\r\n\r\n"},
      {"CR inside target", "GET /a\rb HTTP/1.1\r\n\r\n"},
      {"LF inside target", "GET /a\nb HTTP/1.1\r\n\r\n"},
      {"tab inside target", "GET /a\tb HTTP/1.1\r\n\r\n"},
      {"DEL inside target", "GET /a\x7f HTTP/1.1\r\n\r\n"},
      {"CR inside request line", "GET / HTTP/1.1\rX\r\n\r\n"},
      {"empty header name", "GET / HTTP/1.1\r\n: value\r\n\r\n"},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n"},
      {"header name with control byte", "GET / HTTP/1.1\r\nX\x01Y: 1\r\n\r\n"},
      {"header name with quote", "GET / HTTP/1.1\r\nNa\"me: 1\r\n\r\n"},
      {"first header line folded", "GET / HTTP/1.1\r\n X: 1\r\n\r\n"},
      {"folded continuation", "GET / HTTP/1.1\r\nX: 1\r\n\tcontinued\r\n\r\n"},
      {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n"},
      {"NUL in value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s},
      {"escaped DEL in the URL's host", "GET http://h%7F/ HTTP/1.1\r\n\r\n"},
      {"escaped line break in the URL's host", "GET http://h%0D%0AX:1/ HTTP/1.1\r\n\r\n"},
      {"escaped blank in the authority", "CONNECT h%20x:443 HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"conflicting Content-Length",
       "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
      {"Content-Length list", "POST http://h/ HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n"},
      {"negative Content-Length", "POST http://h/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"signed Content-Length", "POST http://h/ HTTP/1.1\r\nContent-Length: +5\r\n\r\n"},
      {"hex Content-Length", "POST http://h/ HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"},
      {"empty Content-Length", "POST http://h/ HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"Content-Length beyond 64 bits",
       "POST http://h/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"Content-Length and Transfer-Encoding",
       "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"Transfer-Encoding and Content-Length",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"},
      {"Transfer-Encoding gzip", "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"Transfer-Encoding list",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"Transfer-Encoding twice",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"},
      {"CONNECT with a path", "CONNECT /x HTTP/1.1\r\nHost: h:443\r\n\r\n"},
      {"CONNECT with user", "CONNECT user@h:443 HTTP/1.1\r\n\r\n"},
      {"CONNECT with path after authority", "CONNECT h:443/x HTTP/1.1\r\n\r\n"},
      {"CONNECT port out of range", "CONNECT h:99999 HTTP/1.1\r\n\r\n"},
      {"URL port out of range", "GET http://h:99999/ HTTP/1.1\r\n\r\n"},
      {"URL without scheme", "GET h:80 HTTP/1.1\r\n\r\n"},
      {"URL with invalid escape", "GET http://h/a%zz HTTP/1.1\r\n\r\n"},
      {"path with invalid escape", "GET /a%2 HTTP/1.1\r\n\r\n"},
      {"SOCKS4 request", "\x04\x01\x00\x50\x7f\x00\x00\x01user\0\r\n\r\n"s},
  };
}

}  // namespace lumacord::core
