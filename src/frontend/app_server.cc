/*
 * Serves the app's page, its event stream and its commands over HTTP on the loopback address.
 * Requests first pass `refused`, which checks the host, the session cookie or one-time code, and
 * for changing requests the origin and content type; the handlers behind it rely on that. A
 * browser trades its one-time code for the cookie in swapCode and then loads the page. Commands
 * leave through the callbacks in opts_, and events come in from the hub, one subscription per open
 * stream. Start binds the port before it spawns the listening thread, and stop closes the hub
 * before it joins that thread.
 */
#include "frontend/app_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "control/command.h"
#include "util/json_out.h"
#include "util/strings.h"

namespace lumacord::frontend {
namespace {

constexpr char kCookie[] = "lumacord_token";
// Whatever is not listed falls back to 'none'. Scripts and styles load only from the app's own
// files, so inline ones in a page would not run.
constexpr char kCsp[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(std::string(why), "text/plain; charset=utf-8");
}

void jsonReply(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), "application/json");
}

std::string errorJson(std::string_view text) {
  return json::compact(nlohmann::json{{"error", std::string(text)}}).value_or("{}");
}

// The page a browser shows for an address that does not (or no longer) open the app.
std::string refusedPage(std::string_view why) {
  return "<!doctype html>\n<html lang=\"de\">\n<meta charset=\"utf-8\">\n"
         "<title>Lumacord: Adresse ungültig</title>\n<h1>Lumacord</h1>\n<p>" +
         std::string(why) +
         "</p>\n<p>Zum Öffnen lumacord noch einmal starten: läuft die App schon, öffnet "
         "sie sich mit einer neuen Adresse.</p>\n</html>\n";
}

// Compares the path with the table entries exactly and opens no file, so a path with ".." simply
// finds nothing. The pointer leads into `assets`.
const Asset* findAsset(std::span<const Asset> assets, std::string_view path) {
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace

// An exact comparison including the port: for 8080, "localhost:8080" passes, while "localhost"
// alone or another port does not.
bool hostAllowed(std::string_view host, int port) {
  std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

// A request without an Origin header arrives here as "" and is refused.
bool originAllowed(std::string_view origin, int port) {
  std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

// Walks the parts between semicolons and returns the first match: in "a=1; lumacord_token=x" the
// second round yields "x". A missing cookie and an empty one both give "".
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trimAsciiSpace(header.substr(0, semi));
    size_t eq = part.find('=');
    // Split at the first "=", so a value that contains "=" comes back whole.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return std::string(part.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// Collects the differences of all bytes instead of leaving at the first, so the time taken does
// not tell how many leading characters were right. For "ab" and "ac" the last XOR is 1, so the
// result is false.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Result<std::unique_ptr<AppServer>> AppServer::start(AppServerOptions opts) {
  // An empty token must not get through: cookieValue returns "" for a missing cookie, and
  // sameSecret finds two empty texts equal, so every request would have a session.
  if (opts.token.empty() || opts.hub == nullptr || opts.codes == nullptr) {
    return fail("AppServer: token, hub and codes needed");
  }
  std::unique_ptr<AppServer> s(new AppServer());
  s->opts_ = std::move(opts);
  s->svr_ = std::make_unique<httplib::Server>();
  // Event streams hold a thread each; the hub caps them, so commands always find one.
  s->svr_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  s->svr_->set_payload_max_length(s->opts_.maxBodyBytes);
  s->svr_->set_default_headers({
      {"Content-Security-Policy", kCsp},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  });
  // Binding happens here rather than on the thread, so a port in use is reported by start, and the
  // port the system picked is known before the first request is checked against it.
  if (s->opts_.port == 0) {
    s->port_ = s->svr_->bind_to_any_port("127.0.0.1");
  } else if (s->svr_->bind_to_port("127.0.0.1", s->opts_.port)) {
    s->port_ = s->opts_.port;
  }
  if (s->port_ <= 0) {
    return fail("Die App kann auf 127.0.0.1:" + std::to_string(s->opts_.port) + " nicht lauschen");
  }
  s->setupRoutes();
  // The raw pointer stays good because stop joins this thread before the object is destroyed.
  s->thread_ = std::thread([p = s.get()] { p->svr_->listen_after_bind(); });
  return s;
}

AppServer::~AppServer() { stop(); }

std::string AppServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string AppServer::oneTimeUrl() const { return baseUrl() + "?token=" + opts_.codes->issue(); }

void AppServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop, and covers a
  // start that failed before the thread existed.
  if (!thread_.joinable()) return;
  // The streams first send what is queued (the core's last events) and end; a page that
  // does not take them within the grace time loses them.
  opts_.hub->close();
  (void)opts_.hub->waitUnsubscribed(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Comes after the hub is closed, since the listening thread waits for its workers and an open
  // stream would keep one busy. Must not run inside a request handler, which would then wait for
  // itself.
  svr_->stop();
  thread_.join();
}

void AppServer::setupRoutes() {
  httplib::Server& svr = *svr_;
  // Runs before routing. Handled means that `refused` has already filled in the response, and no
  // route is tried.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refused(req, res) ? httplib::Server::HandlerResponse::Handled
                             : httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/", [this](const httplib::Request& req, httplib::Response& res) { getIndex(req, res); });
  svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) { getEvents(res); });
  svr.Post("/api/command",
           [this](const httplib::Request& req, httplib::Response& res) { postCommand(req, res); });
  svr.Get("/api/autostart",
          [this](const httplib::Request&, httplib::Response& res) { getAutostart(res); });
  svr.Post("/api/autostart", [this](const httplib::Request& req, httplib::Response& res) {
    postAutostart(req, res);
  });
  // The page's files; registered last so the routes above take precedence.
  svr.Get(R"(/[A-Za-z0-9._/-]+)",
          [this](const httplib::Request& req, httplib::Response& res) { getAsset(req, res); });
  // A POST route, so the GET pattern above does not catch it.
  svr.Post("/api/restart",
           [this](const httplib::Request&, httplib::Response& res) { postRestart(res); });
}

bool AppServer::refused(const httplib::Request& req, httplib::Response& res) const {
  // DNS rebinding: a page of another site that resolves its name to 127.0.0.1 still
  // sends its own name as Host.
  if (!hostAllowed(req.get_header_value("Host"), port_)) {
    refuse(res, 403, "Host nicht erlaubt");
    return true;
  }
  // The page's first load carries a one-time code in place of the cookie; getIndex checks it.
  bool codeLoad = req.method == "GET" && req.path == "/" && req.has_param("token");
  if (!codeLoad && !hasSession(req)) {
    // A person may be looking at this address, so it gets a readable page; other paths get plain
    // text.
    if (req.method == "GET" && req.path == "/") {
      res.status = 403;
      res.set_content(refusedPage(refusedCodeText(CodeCheck::kUnknown)),
                      "text/html; charset=utf-8");
    } else {
      refuse(res, 403, "Zugang nur über die Adresse, die lumacord ausgibt");
    }
    return true;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    // Only the page itself may change anything: its fetches carry its origin.
    if (!originAllowed(req.get_header_value("Origin"), port_)) {
      refuse(res, 403, "Herkunft nicht erlaubt");
      return true;
    }
    std::string type = req.get_header_value("Content-Type");
    // Parameters may follow: "application/json; charset=utf-8" passes, "application/jsonx" does
    // not. An HTML form cannot send this type, and a script of another origin needs a preflight
    // for it.
    if (type != "application/json" && !type.starts_with("application/json;")) {
      refuse(res, 415, "nur application/json");
      return true;
    }
  }
  return false;
}

bool AppServer::hasSession(const httplib::Request& req) const {
  return sameSecret(cookieValue(req.get_header_value("Cookie"), kCookie), opts_.token);
}

void AppServer::swapCode(const httplib::Request& req, httplib::Response& res) const {
  // Redeemed before the session is looked at, so a browser that already has the cookie uses up a
  // valid code too.
  CodeCheck check = opts_.codes->redeem(req.get_param_value("token"));
  if (check == CodeCheck::kAccepted) {
    // The session lives in a cookie only this app's requests carry; the redirect takes the
    // code out of the address bar and the history.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + opts_.token +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    // A 303 makes the browser fetch "/" with GET and without the query, so getIndex then finds no
    // token and serves the page.
    res.set_redirect("/", 303);
    return;
  }
  if (hasSession(req)) {
    // A browser that has the session already (an old address opened again) needs no code.
    res.set_redirect("/", 303);
    return;
  }
  res.status = 403;
  res.set_content(refusedPage(refusedCodeText(check)), "text/html; charset=utf-8");
}

void AppServer::getIndex(const httplib::Request& req, httplib::Response& res) const {
  // `refused` lets such a request in without a cookie, so the page must not be served here before
  // the code is checked.
  if (req.has_param("token")) {
    swapCode(req, res);
    return;
  }
  const Asset* index = findAsset(opts_.assets, "/index.html");
  if (index == nullptr) {
    refuse(res, 404, "index.html fehlt");
    return;
  }
  res.set_content(std::string(index->data), std::string(index->type));
}

void AppServer::getEvents(httplib::Response& res) const {
  std::shared_ptr<Subscription> sub = opts_.hub->subscribe();
  // Copied, because httplib calls the provider after this method has returned. The lambda also
  // shares ownership of the subscription, which lasts as long as the stream does.
  auto keepAlive = opts_.keepAlive;
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream", [sub, keepAlive, first = true](size_t, httplib::DataSink& sink) mutable {
        // The provider is called again and again and sends one piece each time. The first piece
        // tells the browser to wait 1000 ms before it reconnects a broken stream.
        if (first) {
          first = false;
          static constexpr std::string_view kRetry = "retry: 1000\n\n";
          return sink.write(kRetry.data(), kRetry.size());
        }
        std::optional<std::string> line = sub->next(std::chrono::steady_clock::now() + keepAlive);
        if (!line) {
          // No line means either that the wait ran out or that the hub closed the subscription;
          // only the second ends the stream.
          if (sub->closed()) {
            sink.done();
            return true;
          }
          // A line starting with a colon is a comment in an event stream, which the page does not
          // see. Writing it also shows whether the page is gone: a failed write returns false and
          // ends the stream.
          static constexpr std::string_view kPing = ": ping\n\n";
          return sink.write(kPing.data(), kPing.size());
        }
        // The blank line ends the event, so `line` must not contain a line break.
        std::string msg = "data: " + *line + "\n\n";
        return sink.write(msg.data(), msg.size());
      });
}

void AppServer::postCommand(const httplib::Request& req, httplib::Response& res) const {
  Result<control::Command> cmd = control::checkCommand(req.body);
  if (!cmd) {
    jsonReply(res, 400, errorJson(cmd.error().text));
    return;
  }
  // What reaches the core is re-encoded from the checked members, never the page's text.
  std::optional<std::string> line = control::encodeCommand(*cmd);
  if (!line) {
    jsonReply(res, 400, errorJson("Befehl nicht kodierbar"));
    return;
  }
  // Quit is not forwarded from here: the app sends it to the core itself once runUntilQuit wakes.
  // The callback only raises a flag, so this handler can return and its reply go out before the
  // server stops.
  if (cmd->id() == control::CommandId::kQuit) {
    jsonReply(res, 202, "{}");
    if (opts_.onQuit) opts_.onQuit();
    return;
  }
  // 503 says that no core took the line, in contrast to 400 for a bad command; 202 says only that
  // it was handed on.
  Status sent = opts_.sendCommand ? opts_.sendCommand(*line) : fail("kein Kern");
  if (!sent) {
    jsonReply(res, 503, errorJson(sent.error().text));
    return;
  }
  jsonReply(res, 202, "{}");
}

void AppServer::getAsset(const httplib::Request& req, httplib::Response& res) const {
  const Asset* a = findAsset(opts_.assets, req.path);
  if (a == nullptr) {
    refuse(res, 404, "nicht gefunden");
    return;
  }
  res.set_content(std::string(a->data), std::string(a->type));
}

void AppServer::postRestart(httplib::Response& res) const {
  Status started = opts_.onRestart ? opts_.onRestart() : fail("Neustart nicht möglich");
  // 409 because the state forbids it, such as a core that still runs, or because the new core
  // failed to start.
  if (!started) {
    jsonReply(res, 409, errorJson(started.error().text));
    return;
  }
  jsonReply(res, 202, "{}");
}

// {"available":bool,"enabled":bool} and, where there is no login entry, "error" saying why.
void AppServer::getAutostart(httplib::Response& res) const {
  const Result<Autostart>& a = opts_.autostart;
  nlohmann::json j = {{"available", a.has_value()}, {"enabled", a && a->enabled()}};
  if (!a) j["error"] = a.error().text;
  jsonReply(res, 200, json::compact(j).value_or("{}"));
}

// {"enabled":bool} writes or removes the entry and answers as the GET does.
void AppServer::postAutostart(const httplib::Request& req, httplib::Response& res) const {
  // With exceptions off, broken JSON gives a discarded value, which is no object and so ends in
  // the 400 below.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // The size test also refuses an object with further members beside "enabled".
  if (!body.is_object() || body.size() != 1 || !body.contains("enabled") ||
      !body["enabled"].is_boolean()) {
    jsonReply(res, 400, errorJson("Erwartet wird {\"enabled\": true oder false}"));
    return;
  }
  const Result<Autostart>& a = opts_.autostart;
  if (!a) {
    jsonReply(res, 409, errorJson(a.error().text));
    return;
  }
  bool on = body["enabled"].get<bool>();
  Status s;
  {
    // Several pool threads can handle such posts at once; the lock lets one change finish before
    // the next begins.
    std::lock_guard lock(autostartMu_);
    s = a->set(on);
  }
  if (!s) {
    jsonReply(res, 500,
              errorJson((on ? "Der Autostart-Eintrag ist nicht geschrieben: "
                            : "Der Autostart-Eintrag ist nicht entfernt: ") +
                        s.error().text));
    return;
  }
  // Asks for the state afresh, so the answer shows what enabled() reports after the change rather
  // than echoing the request.
  getAutostart(res);
}

}  // namespace lumacord::frontend
