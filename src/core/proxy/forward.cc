/*
 * Rewrites a parsed proxy request into the head for the origin server. It works on a copy of the
 * fields, removes those meant for the proxy or the client's connection, and writes framing anew
 * from the parsed values.
 */
#include "core/proxy/forward.h"

#include <algorithm>

namespace lumacord::core {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

ForwardPlan planForward(const RequestHead& req) {
  ForwardPlan plan;
  // A host "a.example" gives the target "a.example:80", while the Host line below stays without
  // the port.
  plan.target = completeHostPort(req.host, kHttpDefaultPort);

  HeaderFields fields = req.fields;
  std::erase_if(fields, [](const auto& f) {
    return f.first.size() >= 6 && equalsIgnoringCase(f.first.substr(0, 6), "proxy-");
  });
  if (auto expect = fields.find("Expect");
      expect != fields.end() && equalsIgnoringCase(expect->second.front(), "100-continue")) {
    fields.erase(expect);
    // The Expect field is gone from the new head, so the client must get its "100 Continue" from
    // here.
    plan.sendContinue = true;
  }
  for (const char* name : {"Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding"}) {
    fields.erase(name);
  }

  std::string uri = req.escapedPath;
  if (!req.query.empty()) uri += "?" + req.query;
  std::string& h = plan.head;
  h = req.method + " " + uri + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
  // Names are canonical and sorted by the map; values never hold a line break (the reader
  // refuses them).
  for (const auto& [name, values] : fields) {
    for (const auto& v : values) h += name + ": " + v + "\r\n";
  }
  if (req.chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (req.contentLength > 0) {
    // A length of 0 writes no framing field at all.
    h += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
  }
  h += "Connection: close\r\n\r\n";
  return plan;
}

}  // namespace lumacord::core
