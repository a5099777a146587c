#include "core/proxy/info.h"

#include "core/state/state_event.h"

namespace lumacord::core {

std::string pacText(int port) {
  return R"(// Lumacord: automatische Proxy-Konfiguration
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || host == "localhost" || shExpMatch(host, "*.local")) {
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
  return "PROXY 127.0.0.1:)" +
         std::to_string(port) + R"(; DIRECT";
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

void serveInfo(net::Conn& conn, const RequestHead& req, int port) {
  // The path is compared decoded; the query ("?v=" of the URL given to macOS) is not part
  // of it.
  std::string answer = req.path.starts_with("/proxy.pac")
                           ? okAnswer("application/x-ns-proxy-autoconfig",
                                      "Cache-Control: no-store\r\n", pacText(port))
                           : okAnswer("text/plain; charset=utf-8", "", infoText(port));
  (void)net::writeString(conn, answer);
  conn.close();
}

}  // namespace lumacord::core
