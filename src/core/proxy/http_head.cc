/*
 * Reads and checks the head of an HTTP/1.x request arriving at the proxy. readRequestHead looks
 * for the empty line in the buffered bytes and hands everything up to it to parseRequestHead,
 * which takes the request line, the fields, the target, Host and the body framing in that order.
 * The first violation ends parsing with an error. Bytes are consumed from the reader only after
 * the whole head was accepted.
 */
#include "core/proxy/http_head.h"

#include <algorithm>
#include <charconv>

#include "core/proxy/url.h"
#include "util/ip.h"

namespace lumacord::core {
namespace {

bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(c); });
}

// Field values: visible characters, blanks, tabs and bytes above 0x7f; no other control
// character.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Request targets: no blank and no control character.
bool isTargetText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f;
  });
}

std::string_view trimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(" \t");
  // Text of blanks alone becomes an empty value, which isFieldValue accepts; without this return
  // the length below would be computed from npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // escapePath relies on the negative result to recognise a bad escape.
  return -1;
}

// An escaped path decoded. REQUIRES: every "%" starts a valid escape (escapePath checked it).
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      // "%2F" becomes "/", so the decoded path can no longer tell an escaped slash from a
      // separator; the escaped path still can.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the head into lines without their line ends. A CR anywhere but right before LF
// makes the head unreadable: some servers end lines there, others do not.
std::optional<std::vector<std::string_view>> splitLines(std::string_view head) {
  // The views point into head and are valid only as long as its bytes are.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;  // no blank line at the end
    std::string_view line = head.substr(start, nl - start);
    // Takes off one CR at most, so lines ending in a bare LF pass as well, while "\r\r\n" fails
    // the next check.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Splits at the first two blanks. A doubled blank after the method gives an empty target and is
// refused; a third blank ends up in the version text and fails there.
Status parseRequestLine(std::string_view line, RequestHead& req) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail("malformed HTTP request line");
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail("malformed HTTP request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!isToken(method)) return fail("invalid method");
  if (!isTargetText(target)) return fail("invalid request target");
  // Exactly one digit may follow "HTTP/1.", so "HTTP/1.1" gives minorVersion 1 and "HTTP/2.0" is
  // refused.
  if (proto.size() != 8 || !proto.starts_with("HTTP/1.") || proto[7] < '0' || proto[7] > '9') {
    return fail("unsupported HTTP version");
  }
  req.method = method;
  req.target = target;
  req.minorVersion = proto[7] - '0';
  return {};
}

Status parseTarget(RequestHead& req) {
  std::string_view t = req.target;
  // The comparison is case-sensitive. A CONNECT target is only an authority, so path and query
  // stay empty.
  if (req.method == "CONNECT") {
    auto authority = parseAuthority(t);
    if (!authority) return fail("invalid CONNECT authority");
    req.form = TargetForm::kAuthority;
    req.host = std::move(*authority);
    return {};
  }
  std::string rawPath;
  if (t == "*" || t.starts_with('/')) {
    req.form = TargetForm::kOrigin;
    // The query is cut off before escaping and kept as received: "/a?b=1" gives the path "/a" and
    // the query "b=1".
    size_t q = t.find('?');
    rawPath = t.substr(0, q);
    if (q != std::string_view::npos) req.query = t.substr(q + 1);
  } else {
    auto url = parseAbsoluteUrl(t);
    if (!url) return fail("invalid request URL");
    req.form = TargetForm::kAbsolute;
    req.host = std::move(url->host);
    req.query = std::move(url->query);
    rawPath = std::move(url->rawPath);
  }
  auto escaped = escapePath(rawPath);
  if (!escaped) return fail("invalid escape in request path");
  req.escapedPath = std::move(*escaped);
  // Decoding the output of escapePath, not the raw path, is what meets unescape's requirement.
  req.path = unescape(req.escapedPath);
  return {};
}

Status parseFieldLine(std::string_view line, HeaderFields& fields) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("malformed header line");
  std::string_view name = line.substr(0, colon);
  // An empty name, blanks before the colon and folded continuation lines all fail here.
  if (!isToken(name)) return fail("invalid header name");
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!isFieldValue(value)) return fail("invalid header value");
  // Repeated fields gather under one key in order of arrival, whatever their spelling; the checks
  // on Host and framing count on that.
  fields[canonicalHeaderKey(name)].emplace_back(value);
  return {};
}

std::optional<std::int64_t> parseLength(std::string_view s) {
  // from_chars alone would accept a leading minus, so only digits are let through.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Catches numbers beyond the 64-bit range: 9223372036854775808 is refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Content-Length and Transfer-Encoding: exactly one way to find the end of the body.
Status parseFraming(RequestHead& req) {
  auto te = req.fields.find("Transfer-Encoding");
  auto cl = req.fields.find("Content-Length");
  // With both present, two readers could disagree on where the body ends.
  if (te != req.fields.end() && cl != req.fields.end()) {
    return fail("both Content-Length and Transfer-Encoding");
  }
  if (te != req.fields.end()) {
    const auto& v = te->second;
    auto isChunked = [](std::string_view s) {
      // The size test must come first, since std::equal reads as many characters from the literal
      // as s has.
      return s.size() == 7 && std::equal(s.begin(), s.end(), "chunked", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
             });
    };
    // Only a single "chunked" in any case passes; "gzip, chunked" or a second field is refused.
    if (v.size() != 1 || !isChunked(v[0])) return fail("unsupported transfer encoding");
    req.chunked = true;
  }
  if (cl != req.fields.end()) {
    const auto& v = cl->second;
    // Repeats are tolerated when their text is identical; "5" and "05" conflict although the
    // numbers agree.
    if (std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s != v[0]; })) {
      return fail("conflicting Content-Length");
    }
    auto n = parseLength(v[0]);
    if (!n) return fail("invalid Content-Length");
    req.contentLength = *n;
  }
  return {};
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A name that is not a token is returned unchanged.
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    // The next letter is a capital only after a dash: "content-LENGTH" becomes "Content-Length".
    upper = c == '-';
  }
  return out;
}

std::optional<std::string> escapePath(std::string_view rawPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto keep = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@[]/").find(static_cast<char>(c)) !=
           std::string_view::npos;
  };
  std::string out;
  out.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    auto c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%') {
      // Both digits must exist and be hexadecimal, so "%4" at the end and "%zz" fail the whole
      // path.
      if (i + 2 >= rawPath.size() || hexValue(rawPath[i + 1]) < 0 || hexValue(rawPath[i + 2]) < 0) {
        return std::nullopt;
      }
      // An existing escape is copied as it stands, including the case of its digits, which avoids
      // escaping it twice.
      out += rawPath.substr(i, 3);
      i += 2;
    } else if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string completeHostPort(std::string_view host, int defaultPort) {
  if (splitHostPort(host)) return std::string(host);
  std::string port = std::to_string(defaultPort);
  if (host.find(':') == std::string_view::npos) return std::string(host) + ":" + port;
  if (host.starts_with('[') && host.ends_with(']')) return std::string(host) + ":" + port;
  // A bare IPv6 address gets brackets to set its colons apart from the port's: "::1" with 443
  // becomes "[::1]:443".
  return "[" + std::string(host) + "]:" + port;
}

Result<RequestHead> parseRequestHead(std::string_view head) {
  auto lines = splitLines(head);
  // The smallest head is a request line and the empty line that closes it.
  if (!lines || lines->size() < 2 || !lines->back().empty()) {
    return fail("malformed HTTP request head");
  }
  RequestHead req;
  req.size = head.size();
  if (auto st = parseRequestLine(lines->front(), req); !st) return fail(st.error());
  // Stops before the closing empty line, which would otherwise fail as a header line without a
  // colon.
  for (size_t i = 1; i + 1 < lines->size(); ++i) {
    if (auto st = parseFieldLine((*lines)[i], req.fields); !st) return fail(st.error());
  }
  // Must run before Host is looked at, because the form decides whether that field counts.
  if (auto st = parseTarget(req); !st) return fail(st.error());
  if (auto host = req.fields.find("Host"); host != req.fields.end()) {
    if (host->second.size() > 1) return fail("too many Host fields");
    // With an absolute URL or CONNECT the host from the target stands and the field is dropped.
    if (req.form == TargetForm::kOrigin) req.host = host->second[0];
    req.fields.erase(host);
  }
  if (auto st = parseFraming(req); !st) return fail(st.error());
  return req;
}

Result<RequestHead> readRequestHead(net::BufferedReader& br) {
  size_t lineStart = 0;  // offset of the first line not yet seen whole
  for (;;) {
    std::span<const std::uint8_t> buf = br.bufferedBytes();
    std::string_view text = asText(buf);
    // The head ends with the first empty line (only the request line may not be empty, and
    // the parser refuses that).
    for (size_t nl; (nl = text.find('\n', lineStart)) != std::string_view::npos;) {
      std::string_view line = text.substr(lineStart, nl - lineStart);
      lineStart = nl + 1;
      if (line.empty() || line == "\r") {
        auto req = parseRequestHead(text.substr(0, lineStart));
        // After an error the bytes stay in the reader. text must not be used after this call.
        if (req) br.discard(lineStart);
        return req;
      }
    }
    // Checked after the search, so a head that ends within a full buffer is still accepted.
    if (buf.size() >= kHeadBufferBytes) return fail("request head too large");
    // peek keeps the bytes in place relative to the start of the unconsumed data, so
    // lineStart stays valid.
    if (auto more = br.peek(buf.size() + 1); !more) return fail(more.error());
  }
}

}  // namespace lumacord::core
