/*
 * Starts the app and talks to it over HTTP as a page would. One AppAddress carries the state:
 * startApp fills in port and code from the first output line, openAddress trades the code for a
 * cookie, and readEventStream sends that cookie, so they are called in this order.
 */
#include "e2e/app_process.h"

#include <httplib.h>

#include <regex>
#include <thread>

#include "e2e/core_process.h"

namespace lumacord::testing {

std::string appBinary() { return LUMACORD_BUILD_DIR "/bin/lumacord"; }

// The whole line must match, with a code of exactly 32 lower-case hex digits; otherwise *address
// stays untouched.
bool parseAddressLine(const std::string& line, AppAddress* address) {
  static const std::regex kAddress(R"(Lumacord: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))");
  std::smatch m;
  if (!std::regex_match(line, m, kAddress)) return false;
  address->port = std::stoi(m[1]);
  address->code = m[2];
  return true;
}

std::unique_ptr<Process> startApp(const AppStart& start, AppAddress* address, std::string* error) {
  if (start.runtimeDir.empty()) {
    // Every app under test needs a folder of its own, or one test's app answers another's.
    *error = "startApp: no runtime folder";
    return nullptr;
  }
  Process::Options o;
  o.argv = {appBinary()};
  if (start.noBrowser) o.argv.push_back("-no-browser");
  o.argv.insert(o.argv.end(), start.args.begin(), start.args.end());
  o.env = cleanEnvironment();
  for (const auto& [k, v] : closedEndpoints()) o.env[k] = v;
  o.env["XDG_RUNTIME_DIR"] = start.runtimeDir;
  // Applied last, so a test's own variables win over the clean environment, the closed endpoints
  // and even XDG_RUNTIME_DIR.
  for (const auto& [k, v] : start.env) o.env[k] = v;
  o.wrap = start.wrap;
  auto app = Process::start(std::move(o), error);
  if (!app) return nullptr;
  // The first line is printed once the server listens; the wait is generous.
  for (int i = 0; i < 400 && app->lines().empty(); ++i) {
    // 400 rounds of 50 ms: at most about 20 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // No output becomes an empty line, which fails to parse and so shares the error path below.
  std::string first = app->lines().empty() ? "" : app->lines()[0];
  if (!parseAddressLine(first, address)) {
    *error = "no address line: \"" + first + "\"; " + app->errorOutput();
    return nullptr;
  }
  return app;
}

int openAddress(AppAddress* address) {
  httplib::Client c("127.0.0.1", address->port);
  c.set_read_timeout(20, 0);
  auto r = c.Get("/?token=" + address->code);
  if (!r) return 0;
  std::string set = r->get_header_value("Set-Cookie");
  // Keeps the name=value part before the first ';'. An answer without a cookie leaves the earlier
  // one in place.
  if (!set.empty()) address->cookie = set.substr(0, set.find(';'));
  return r->status;
}

void readEventStream(const AppAddress& app, const std::function<bool(const std::string&)>& onData) {
  httplib::Client c("127.0.0.1", app.port);
  c.set_read_timeout(60, 0);
  std::string buf;
  c.Get("/events", {{"Cookie", app.cookie}}, [&](const char* data, size_t n) {
    buf.append(data, n);
    // Chunks need not end where events do: from "data: A\n\ndata: B" A is delivered, and the rest
    // waits in buf for its blank line.
    for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
      std::string msg = buf.substr(0, end);
      buf.erase(0, end + 2);
      // Returning false makes httplib drop the connection, so a reader that wants to stop does so
      // only when the next event arrives.
      if (msg.starts_with("data: ") && !onData(msg.substr(6))) return false;
    }
    return true;
  });
}

}  // namespace lumacord::testing
