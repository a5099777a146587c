#include "frontend/run.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/app.h"
#include "frontend/assets.h"
#include "platform/desktop.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/signals.h"

namespace lumacord::frontend {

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
  Result<std::string> self = platform::ownExecutablePath();
  if (!self) {
    std::fprintf(stderr, "lumacord: %s\n", self.error().text.c_str());
    return 1;
  }
  App::Options opts;
  opts.coreBinary = (std::filesystem::path(*self).parent_path() / "lumacord-core").string();
  opts.coreArgs = coreArgs(*flags);
  opts.uiPort = flags->uiPort;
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
  std::printf("Lumacord: %s\n", a->url().c_str());
  std::fflush(stdout);
  if (!flags->noBrowser) {
    if (Status s = platform::openInBrowser(a->url()); !s) {
      std::fprintf(stderr, "lumacord: Browser nicht geöffnet: %s\n", s.error().text.c_str());
    }
  }
  return a->runUntilQuit();
}

}  // namespace lumacord::frontend
