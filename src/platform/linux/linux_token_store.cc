#include "platform/linux/linux_token_store.h"

#include "util/strings.h"

namespace lumacord::platform {
namespace {

// The item's attributes in the Secret Service after the command words of head.
std::vector<std::string> secretToolArgs(std::vector<std::string> head) {
  head.insert(head.end(),
              {"account", std::string(kTokenAccount), "service", std::string(kTokenService)});
  return head;
}

Result<ToolResult> runSecretTool(ToolRunner& runner, std::vector<std::string> args,
                                 std::string input = {}) {
  return runner.run({kSecretToolPath, std::move(args), std::move(input)});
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

}  // namespace

Status LinuxTokenStore::secretSet(std::string_view token) {
  // secret-tool reads the whole of a non-terminal standard input as the secret; the label is
  // what the keyring's own tools show.
  auto r =
      runSecretTool(runner_, secretToolArgs({"store", "--label=" + std::string(kTokenService)}),
                    std::string(token));
  if (!r) return fail(r.error());
  // The answer counts: a locked or missing keyring must not pass for a stored token.
  if (r->exitStatus != 0) return fail(secretServiceError("Das Token wurde nicht gespeichert", *r));
  return {};
}

std::string LinuxTokenStore::secretGet() {
  auto r = runSecretTool(runner_, secretToolArgs({"lookup"}));
  if (!r || r->exitStatus != 0) return {};
  return std::string(trimAsciiSpace(r->out));
}

Status LinuxTokenStore::secretDel() {
  auto r = runSecretTool(runner_, secretToolArgs({"clear"}));
  if (!r) return fail(r.error());
  // secret-tool ends with status 1 and says nothing when there was no item to delete.
  if (r->exitStatus != 0 && !trimAsciiSpace(r->combined).empty()) {
    return fail(secretServiceError("Das Token wurde nicht gelöscht", *r));
  }
  return {};
}

}  // namespace lumacord::platform
