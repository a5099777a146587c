#include "platform/macos/mac_token_store.h"

#include "util/strings.h"

namespace lumacord::platform {
namespace {

// The arguments that name the item to /usr/bin/security.
std::vector<std::string> securityArgs(std::string command) {
  return {std::move(command), "-a", std::string(kTokenAccount), "-s", std::string(kTokenService)};
}

Result<ToolResult> runSecurity(ToolRunner& runner, std::vector<std::string> args,
                               std::string input = {}) {
  return runner.run({kSecurityPath, std::move(args), std::move(input)});
}

}  // namespace

Status MacTokenStore::secretSet(std::string_view token) {
  // "-w" last and without a value: security asks for the password (and may ask again to
  // confirm it), so the token goes in twice, one line each.
  auto args = securityArgs("add-generic-password");
  args.insert(args.begin() + 1, "-U");
  args.push_back("-w");
  std::string line = std::string(token) + "\n";
  auto r = runSecurity(runner_, std::move(args), line + line);
  if (!r) return fail(r.error());
  return {};
}

std::string MacTokenStore::secretGet() {
  auto args = securityArgs("find-generic-password");
  args.push_back("-w");  // print only the password
  auto r = runSecurity(runner_, std::move(args));
  if (!r || r->exitStatus != 0) return {};
  return std::string(trimAsciiSpace(r->out));
}

Status MacTokenStore::secretDel() {
  auto r = runSecurity(runner_, securityArgs("delete-generic-password"));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace lumacord::platform
