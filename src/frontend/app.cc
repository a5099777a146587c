/*
 * Reads the command line, then runs the core as a child process behind a local web server. Lines
 * from the core go through hub_ to the pages; commands go from the server's threads through
 * sendToCore to the child. coreMu_ guards the child's lifetime, while its reader thread publishes
 * without that lock, so the child can be joined with coreMu_ held. App::start brings up the server
 * before the core, and runUntilQuit ends them the other way round, so the pages can still get the
 * core's last events.
 */
#include "frontend/app.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "control/events.h"
#include "util/json_out.h"

namespace lumacord::frontend {
namespace {

bool parsePort(std::string_view s, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "80x" stops before its end, "" yields an error code, and
  // "70000" parses but is out of range. `*out` stays untouched on failure.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return false;
  *out = v;
  return true;
}

// The app's own event about its child: {"ev":"core","running":bool} with "status" once the
// core ended and "ending" true when it ended because the app is ending.
std::string coreEvent(bool running, std::optional<int> status, bool ending = false) {
  nlohmann::json j = {{"ev", control::ev::kCore}, {"running", running}};
  if (status) j["status"] = *status;
  if (ending) j["ending"] = true;
  return json::compact(j).value_or("");
}

}  // namespace

std::string appUsage() {
  return "Aufruf: lumacord [Optionen]\n"
         "  -dir ORDNER          Ordner für Einstellungen (an den Kern)\n"
         "  -port N              lokaler Proxy-Port (an den Kern)\n"
         "  -test-links LISTE    Testmodus: name=adresse,… (an den Kern)\n"
         "  -test-direct LISTE   Testmodus: name=adresse,… für direkte Verbindungen\n"
         "  -ui-port N           Port der App auf 127.0.0.1 (0: ein freier Port)\n"
         "  -no-browser          den Browser nicht öffnen\n"
         "  -version             Version ausgeben\n"
         "Läuft die App schon, öffnet ein weiterer Aufruf ihre Seite (mit einer neuen Adresse)\n"
         "und endet; er startet keinen zweiten Kern.\n";
}

std::string appVersionLine() { return std::string("Lumacord ") + LUMACORD_VERSION + "\n"; }

Result<AppFlags> parseAppFlags(std::span<const std::string> args) {
  AppFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    // The first argument that is no option ends the parse without an error; whatever follows it is
    // ignored.
    if (!a.starts_with("-") || a == "-") break;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    // Split at the first "=" only, so "-test-links=a=b" gives the value "a=b".
    if (a.find('=') != std::string_view::npos) value = std::string(a.substr(a.find('=') + 1));
    if (name == "h" || name == "help") {
      f.help = true;
      continue;
    }
    if (name == "version") {
      if (value) return fail("-version nimmt keinen Wert");
      f.version = true;
      continue;
    }
    if (name == "no-browser") {
      if (value && *value != "true" && *value != "false") {
        return fail("-no-browser: ungültiger Wert " + *value);
      }
      // This option never takes the next argument: "-no-browser false" sets it to true and then
      // stops at "false".
      f.noBrowser = !value || *value == "true";
      continue;
    }
    std::string* target = name == "dir"           ? &f.dir
                          : name == "port"        ? &f.port
                          : name == "test-links"  ? &f.testLinks
                          : name == "test-direct" ? &f.testDirect
                                                  : nullptr;
    if (target == nullptr && name != "ui-port") return fail("unbekannte Option -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("Option -" + name + " braucht einen Wert");
      // Taken as it stands, even with a leading dash: "-dir -port" sets dir to "-port".
      value = args[++i];
    }
    if (name == "ui-port") {
      if (!parsePort(*value, &f.uiPort)) return fail("-ui-port: ungültiger Port " + *value);
    } else if (name == "port") {
      int p = 0;
      // Checked here but kept as text, since coreArgs hands it on as typed.
      if (!parsePort(*value, &p)) return fail("-port: ungültiger Port " + *value);
      *target = *value;
    } else {
      *target = *value;
    }
  }
  return f;
}

std::vector<std::string> coreArgs(const AppFlags& f) {
  std::vector<std::string> out;
  auto add = [&](const char* opt, const std::string& v) {
    if (v.empty()) return;
    out.push_back(opt);
    out.push_back(v);
  };
  add("-dir", f.dir);
  add("-port", f.port);
  add("-test-links", f.testLinks);
  add("-test-direct", f.testDirect);
  return out;
}

Result<std::unique_ptr<App>> App::start(Options opts) {
  std::unique_ptr<App> app(new App());
  app->opts_ = std::move(opts);
  // The callbacks keep this raw pointer; it stays valid when the unique_ptr moves to the caller,
  // and ~App stops the server before the object goes.
  App* self = app.get();
  AppServerOptions so;
  so.port = self->opts_.uiPort;
  so.token = self->opts_.token;
  so.hub = &self->hub_;
  so.codes = &self->codes_;
  so.assets = self->opts_.assets;
  so.sendCommand = [self](const std::string& line) { return self->sendToCore(line); };
  so.onQuit = [self] { self->requestQuit(); };
  so.onRestart = [self] { return self->restartCore(); };
  so.autostart = Autostart::forThisProgram();
  Result<std::unique_ptr<AppServer>> server = AppServer::start(std::move(so));
  if (!server) return fail(server.error());
  app->server_ = std::move(*server);
  // Declared after `app`, so when startCore fails the lock is released before ~App takes coreMu_
  // again.
  std::lock_guard lock(app->coreMu_);
  if (Status s = app->startCore(); !s) return fail(s.error());
  return app;
}

App::~App() {
  // Stopped first, so that no request handler can still call into this object while the core is
  // taken down.
  if (server_) server_->stop();
  std::lock_guard lock(coreMu_);
  quitting_ = true;
  core_.reset();
}

// REQUIRES: coreMu_ held.
Status App::startCore() {
  CoreChild::Options co;
  co.argv.push_back(opts_.coreBinary);
  co.argv.insert(co.argv.end(), opts_.coreArgs.begin(), opts_.coreArgs.end());
  co.onLine = [this](std::string_view line) { hub_.publish(line); };
  co.onExit = [this](int status) {
    // Runs on the child's reader thread; takes no lock that restartCore holds while it
    // waits for this thread.
    hub_.forgetRunning();
    hub_.publish(coreEvent(false, status, ending_.load()));
  };
  Result<std::unique_ptr<CoreChild>> child = CoreChild::start(std::move(co));
  if (!child) return fail("Der Kern startet nicht: " + child.error().text);
  core_ = std::move(*child);
  hub_.publish(coreEvent(true, std::nullopt));
  return {};
}

Status App::restartCore() {
  std::lock_guard lock(coreMu_);
  if (quitting_) return fail("Die App wird beendet");
  // A child whose exit status is known counts as ended, so only a running core refuses the
  // restart.
  if (core_ && !core_->exitStatus()) return fail("Der Kern läuft schon");
  core_.reset();  // joins the old reader, which has ended
  return startCore();
}

Status App::sendToCore(const std::string& line) {
  std::lock_guard lock(coreMu_);
  if (quitting_) return fail("Die App wird beendet");
  if (!core_ || core_->exitStatus() || !core_->send(line)) return fail("Der Kern läuft nicht");
  return {};
}

void App::requestQuit() {
  {
    // Only sets the flag, because a request handler calls this and runUntilQuit joins the server's
    // thread. A request made before the wait begins is not lost: the wait checks the flag first.
    std::lock_guard lock(quitMu_);
    quitRequested_ = true;
  }
  quitCv_.notify_all();
}

int App::runUntilQuit() {
  {
    std::unique_lock lock(quitMu_);
    quitCv_.wait(lock, [&] { return quitRequested_; });
  }
  std::unique_ptr<CoreChild> core;
  // Set before the core is told to quit, so its exit event carries "ending".
  ending_ = true;
  {
    std::lock_guard lock(coreMu_);
    quitting_ = true;
    // Moved out so the wait below runs without coreMu_; commands arriving meanwhile are refused at
    // once instead of blocking for up to quitWait.
    core = std::move(core_);
  }
  // The core restores the system proxy before its "bye"; only then may the app end.
  if (core && !core->exitStatus()) core->quit(opts_.quitWait);
  // Ends the child's reader before the server stops, so the exit event is published while the hub
  // is still open.
  core.reset();
  server_->stop();
  return 0;
}

}  // namespace lumacord::frontend
