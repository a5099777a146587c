// The plain HTTP/1.1 request that a proxy request for an absolute URL becomes.
#pragma once

#include <string>

#include "core/proxy/http_head.h"

namespace lumacord::core {

inline constexpr int kHttpDefaultPort = 80;
inline constexpr int kConnectDefaultPort = 443;

struct ForwardPlan {
  std::string target;         // host:port to carry the connection to
  std::string head;           // the head the origin server receives instead of the client's
  bool sendContinue = false;  // answer "100 Continue" to the client at once
};

// REQUIRES: req.form == TargetForm::kAbsolute. The new head: the request line with the
// escaped path and query, Host as the URL gave it, the remaining fields sorted by name
// without the proxy-only and connection-bound ones (Proxy-*, Connection, Keep-Alive, a
// "100-continue" Expect) and without the client's framing fields, then one framing field
// for the body that follows unchanged, and "Connection: close".
ForwardPlan planForward(const RequestHead& req);

}  // namespace lumacord::core
