#include "core/proxy/info.h"

#include <cstdint>

#include "core/state/state_event.h"

namespace lumacord::core {

namespace {

// s as a JavaScript string literal: letters, digits, '.', '-' and ':' as they are, every other
// byte as \xHH, so that no text can end the literal or the line.
std::string jsString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == ':';
    if (plain) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

// The dotted IPv4 mask of a prefix length.
std::string v4Mask(int prefix) {
  std::uint32_t m = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." +
         std::to_string((m >> 8) & 255) + "." + std::to_string(m & 255);
}

// The PAC condition of a pattern on `name` (the host in lower case without a trailing dot)
// and `ip4` (whether it is an IPv4 literal); empty for an IPv6 network.
std::string pacCondition(const HostPattern& p) {
  switch (p.kind) {
    case HostPattern::Kind::kName:
      return "name == " + jsString(p.name) + " || dnsDomainIs(name, " + jsString("." + p.name) +
             ")";
    case HostPattern::Kind::kBelow:
      return "dnsDomainIs(name, " + jsString("." + p.name) + ")";
    case HostPattern::Kind::kNet:
      if (!p.net.isV4()) return {};
      return "ip4 && isInNet(name, " + jsString(p.net.toString()) + ", " +
             jsString(v4Mask(p.prefix)) + ")";
  }
  return {};
}

// The rules' part of FindProxyForURL; empty without rules.
std::string pacRules(const RuleList* rules, const std::string& proxy) {
  if (rules == nullptr || rules->empty()) return {};
  std::string out =
      "  // The rules per host, in order: the first that matches decides.\n"
      "  var name = host.toLowerCase();\n"
      "  if (name.charAt(name.length - 1) == \".\") name = name.substring(0, name.length - 1);\n"
      "  var ip4 = /^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(name);\n";
  for (const HostRule& r : *rules) {
    std::string cond = pacCondition(r.pattern);
    if (cond.empty()) continue;  // the proxy checks IPv6 networks itself
    bool direct = r.way.kind == RuleWay::Kind::kDirect;
    out += "  if (" + cond + ") return " + (direct ? std::string("\"DIRECT\"") : proxy) + ";\n";
  }
  return out;
}

}  // namespace

std::string pacText(int port, const RuleList* rules) {
  const std::string proxy = "\"PROXY 127.0.0.1:" + std::to_string(port) + "; DIRECT\"";
  return R"(// Lumacord: automatische Proxy-Konfiguration
function FindProxyForURL(url, host) {
)" + pacRules(rules, proxy) +
         R"(  if (isPlainHostName(host) || host == "localhost" || shExpMatch(host, "*.local")) {
    return "DIRECT";
  }
  if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) {
    if (isInNet(host, "10.0.0.0", "255.0.0.0") ||
        isInNet(host, "172.16.0.0", "255.240.0.0") ||
        isInNet(host, "192.168.0.0", "255.255.0.0") ||
        isInNet(host, "127.0.0.0", "255.0.0.0") ||
        isInNet(host, "169.254.0.0", "255.255.0.0") ||
        isInNet(host, "100.64.0.0", "255.192.0.0")) {
      return "DIRECT";
    }
  }
  if (host.indexOf(":") >= 0) {
    return "DIRECT";
  }
  return )" +
         proxy + R"(;
}
)";
}

std::string infoText(int port) {
  return std::string("Lumacord ") + kVersion +
         " – lokaler Proxy auf 127.0.0.1:" + std::to_string(port) + "\n";
}

namespace {

std::string okAnswer(std::string_view contentType, std::string_view extraFields,
                     const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) + "\r\n" +
         std::string(extraFields) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

void serveInfo(net::Conn& conn, const RequestHead& req, int port, const RuleList* rules) {
  // The path is compared decoded; the query ("?v=" of the URL given to macOS) is not part
  // of it.
  std::string answer = req.path.starts_with("/proxy.pac")
                           ? okAnswer("application/x-ns-proxy-autoconfig",
                                      "Cache-Control: no-store\r\n", pacText(port, rules))
                           : okAnswer("text/plain; charset=utf-8", "", infoText(port));
  (void)net::writeString(conn, answer);
  conn.close();
}

}  // namespace lumacord::core
