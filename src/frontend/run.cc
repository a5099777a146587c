#include "frontend/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/app.h"
#include "frontend/assets.h"
#include "frontend/instance.h"
#include "platform/desktop.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/signals.h"

namespace lumacord::frontend {
namespace {

// How long a second start waits for the running app's address (it may still be starting).
constexpr std::chrono::seconds kAnswerWait{30};

// Prints the address as the first line, in the form scripts read ("Lumacord: URL"), and
// opens it. The address carries a one-time code only: a browser's arguments are readable by
// every local user, the app's own secret never leaves the app.
void showAddress(const std::string& url, bool openBrowser) {
  std::printf("Lumacord: %s\n", url.c_str());
  std::fflush(stdout);
  if (!openBrowser) return;
  if (Status s = platform::openInBrowser(url); !s) {
    std::fprintf(stderr, "lumacord: Browser nicht geöffnet: %s\n", s.error().text.c_str());
  }
}

bool hasCoreOptions(const AppFlags& f) {
  return !f.dir.empty() || !f.port.empty() || !f.testLinks.empty() || !f.testDirect.empty() ||
         f.uiPort != 0;
}

// This process is the user's one app: the core, the page's server, and answers to later
// starts on the instance socket until the app ends.
int runInstance(const AppFlags& flags, InstanceServer& instance) {
  Result<std::string> self = platform::ownExecutablePath();
  if (!self) {
    std::fprintf(stderr, "lumacord: %s\n", self.error().text.c_str());
    return 1;
  }
  App::Options opts;
  opts.coreBinary = (std::filesystem::path(*self).parent_path() / "lumacord-core").string();
  opts.coreArgs = coreArgs(flags);
  opts.uiPort = flags.uiPort;
  opts.token = hexEncode(randomBytes(16));
  opts.assets = webAssets();
  Result<std::unique_ptr<App>> app = App::start(std::move(opts));
  if (!app) {
    std::fprintf(stderr, "lumacord: %s\n", app.error().text.c_str());
    return 1;
  }
  App* a = app->get();
  if (Status s = notifySignals({SIGINT, SIGTERM, SIGHUP}, [a](int) { a->requestQuit(); }); !s) {
    std::fprintf(stderr, "lumacord: %s\n", s.error().text.c_str());
  }
  showAddress(a->oneTimeUrl(), !flags.noBrowser);
  // A start while this app ends is told so rather than handed the page of an ending app.
  auto freshUrl = [a]() -> std::optional<std::string> {
    if (a->ending()) return std::nullopt;
    return a->oneTimeUrl();
  };
  if (Status s = instance.start(freshUrl); !s) {
    std::fprintf(stderr, "lumacord: %s\n", s.error().text.c_str());
  }
  int status = a->runUntilQuit();
  instance.stop();
  return status;
}

}  // namespace

int runApp(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<AppFlags> flags = parseAppFlags(args);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().text.c_str(), appUsage().c_str());
    return 2;
  }
  if (flags->help) {
    std::fputs(appUsage().c_str(), stderr);
    return 0;
  }
  if (flags->version) {
    std::fputs(appVersionLine().c_str(), stdout);
    return 0;
  }
  InstanceFolder folder =
      chooseInstanceFolder(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), ::geteuid());
  if (!folder.notice.empty()) std::fprintf(stderr, "lumacord: %s\n", folder.notice.c_str());
  Result<InstanceClaim> claim = claimInstance(folder.path, kAnswerWait);
  if (!claim) {
    std::fprintf(stderr, "lumacord: %s\n", claim.error().text.c_str());
    return 1;
  }
  if (!claim->server) {
    // The user's app runs already: its page opens instead of a second core.
    if (hasCoreOptions(*flags)) {
      std::fputs("lumacord: die App läuft schon; die Optionen dieses Aufrufs gelten nicht\n",
                 stderr);
    }
    showAddress(claim->url, !flags->noBrowser);
    return 0;
  }
  return runInstance(*flags, *claim->server);
}

}  // namespace lumacord::frontend
