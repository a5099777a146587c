// curl as the test's HTTP, CONNECT and SOCKS5 client, run inside a program's network
// namespace (the core's proxy listens on loopback there).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lumacord::testing {

struct CurlResult {
  std::optional<int> status;  // curl's exit status; nullopt when it did not end in time
  std::string out, err;
};

// Runs /usr/bin/curl -sS --max-time 20 -A lumacord-e2e args... in the network namespace of
// pid, with no proxy settings from the environment.
CurlResult curl(pid_t pid, std::vector<std::string> args);

}  // namespace lumacord::testing
