/*
 * Runs curl as a child process inside another process's network namespace and gathers its exit
 * status and output.
 */
#include "e2e/curl.h"

#include "e2e/netns.h"
#include "e2e/process.h"

namespace lumacord::testing {

CurlResult curl(pid_t pid, std::vector<std::string> args) {
  Process::Options o;
  o.argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-A", "lumacord-e2e"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = cleanEnvironment();
  // Without these variables, the choice of proxy is left to args.
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    o.env.erase(v);
  }
  o.wrap = joinNetnsWrap(pid);
  std::string error;
  auto p = Process::start(o, &error);
  if (!p) return {std::nullopt, "", error};
  CurlResult r;
  // Exceeds curl's own 20 seconds, so a stalled transfer normally ends with curl's status and
  // message.
  r.status = p->waitExit(std::chrono::seconds(30));
  p->waitOutputClosed();
  r.out = p->output();
  r.err = p->errorOutput();
  return r;
}

}  // namespace lumacord::testing
