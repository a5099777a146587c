#include "e2e/app_process.h"

#include <httplib.h>

#include <regex>
#include <thread>

#include "e2e/core_process.h"

namespace lumacord::testing {

std::string appBinary() { return LUMACORD_BUILD_DIR "/bin/lumacord"; }

std::unique_ptr<Process> startApp(const std::vector<std::string>& args, AppAddress* address,
                                  std::string* error) {
  Process::Options o;
  o.argv = {appBinary(), "-no-browser"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = cleanEnvironment();
  for (const auto& [k, v] : closedEndpoints()) o.env[k] = v;
  auto app = Process::start(std::move(o), error);
  if (!app) return nullptr;
  // The first line is printed once the server listens; the wait is generous.
  for (int i = 0; i < 400 && app->lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::smatch m;
  std::string first = app->lines().empty() ? "" : app->lines()[0];
  static const std::regex kAddress(R"(Lumacord: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))");
  if (!std::regex_match(first, m, kAddress)) {
    *error = "no address line: \"" + first + "\"; " + app->errorOutput();
    return nullptr;
  }
  address->port = std::stoi(m[1]);
  address->token = m[2];
  return app;
}

void readEventStream(const AppAddress& app, const std::function<bool(const std::string&)>& onData) {
  httplib::Client c("127.0.0.1", app.port);
  c.set_read_timeout(60, 0);
  std::string buf;
  c.Get("/events?token=" + app.token, [&](const char* data, size_t n) {
    buf.append(data, n);
    for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
      std::string msg = buf.substr(0, end);
      buf.erase(0, end + 2);
      if (msg.starts_with("data: ") && !onData(msg.substr(6))) return false;
    }
    return true;
  });
}

}  // namespace lumacord::testing
