#include "platform/keychain.h"

#include <unistd.h>

#include "util/strings.h"

namespace lumacord::platform {
namespace {

const std::string kNoStore =
    "Kein Schlüsselbund verfügbar: weder /usr/bin/security noch /usr/bin/secret-tool gefunden.";

// The item's attributes in the Secret Service; the label is what its own tools show.
std::vector<std::string> secretToolAttributes(std::vector<std::string> head) {
  head.insert(head.end(),
              {"account", std::string(kKeychainAccount), "service", std::string(kKeychainService)});
  return head;
}

// A failed Secret Service call in words: the keyring is locked or missing (secret-tool
// prints, for example, "Cannot create an item in a locked collection").
Error secretServiceError(std::string_view what, const ToolResult& r) {
  std::string text = std::string(what) +
                     ": Der Schlüsselbund (Secret Service) ist gesperrt oder fehlt. Bitte den "
                     "Schlüsselbund entsperren und es erneut versuchen.";
  auto said = trimAsciiSpace(r.combined);
  if (!said.empty()) text += " (" + std::string(said) + ")";
  return Error{text};
}

// The arguments that name the item to /usr/bin/security.
std::vector<std::string> securityArgs(std::string command) {
  return {std::move(command), "-a", std::string(kKeychainAccount), "-s",
          std::string(kKeychainService)};
}

}  // namespace

KeychainTool detectKeychainTool(const std::function<bool(const char* path)>& executable) {
  auto can = [&](const char* path) {
    return executable ? executable(path) : ::access(path, X_OK) == 0;
  };
  if (can(kSecurityPath)) return KeychainTool::kSecurity;
  if (can(kSecretToolPath)) return KeychainTool::kSecretTool;
  return KeychainTool::kNone;
}

KeychainTool keychainToolFor(HostOs host, const std::function<bool(const char* path)>& executable) {
  if (host == HostOs::kMacos) return KeychainTool::kSecurity;
  bool can = executable ? executable(kSecretToolPath) : ::access(kSecretToolPath, X_OK) == 0;
  return can ? KeychainTool::kSecretTool : KeychainTool::kNone;
}

Result<ToolResult> Keychain::run(std::vector<std::string> args, std::string input) {
  ToolRequest req;
  switch (tool_) {
    case KeychainTool::kSecurity:
      req.path = kSecurityPath;
      break;
    case KeychainTool::kSecretTool:
      req.path = kSecretToolPath;
      break;
    case KeychainTool::kNone:
      return fail(kNoStore);
  }
  req.args = std::move(args);
  req.stdinData = std::move(input);
  return runner_.run(req);
}

Status Keychain::secretSet(std::string_view token) {
  Result<ToolResult> r;
  if (tool_ == KeychainTool::kSecretTool) {
    // secret-tool reads the whole of a non-terminal standard input as the secret.
    r = run(secretToolAttributes({"store", "--label=" + std::string(kKeychainService)}),
            std::string(token));
  } else {
    // "-w" last and without a value: security asks for the password (and may ask again to
    // confirm it), so the token goes in twice, one line each.
    auto args = securityArgs("add-generic-password");
    args.insert(args.begin() + 1, "-U");
    args.push_back("-w");
    std::string line = std::string(token) + "\n";
    r = run(std::move(args), line + line);
  }
  if (!r) return fail(r.error());
  // The Secret Service's answer counts: a locked or missing keyring must not pass for a
  // stored token. (The macOS tool's answer is not examined: see TokenStore.)
  if (tool_ == KeychainTool::kSecretTool && r->exitStatus != 0) {
    return fail(secretServiceError("Das Token wurde nicht gespeichert", *r));
  }
  return {};
}

std::string Keychain::secretGet() {
  std::vector<std::string> args;
  if (tool_ == KeychainTool::kSecretTool) {
    args = secretToolAttributes({"lookup"});
  } else {
    args = securityArgs("find-generic-password");
    args.push_back("-w");  // print only the password
  }
  auto r = run(std::move(args));
  if (!r || r->exitStatus != 0) return {};
  return std::string(trimAsciiSpace(r->out));
}

Status Keychain::secretDel() {
  auto r = tool_ == KeychainTool::kSecretTool ? run(secretToolAttributes({"clear"}))
                                              : run(securityArgs("delete-generic-password"));
  if (!r) return fail(r.error());
  // secret-tool ends with status 1 and says nothing when there was no item to delete.
  if (tool_ == KeychainTool::kSecretTool && r->exitStatus != 0 &&
      !trimAsciiSpace(r->combined).empty()) {
    return fail(secretServiceError("Das Token wurde nicht gelöscht", *r));
  }
  return {};
}

}  // namespace lumacord::platform
