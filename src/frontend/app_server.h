// The app's HTTP server on 127.0.0.1: the page's files, the event stream and the commands.
// Every request must carry the app's long-lived token in its cookie and name this server in
// its Host header; a POST must come from the app's own origin. The cookie is set only by a
// load of "/?token=CODE" with a fresh one-time code (OneTimeCodes), which then redirects to
// the bare address, so neither the code nor the token stays in the address bar or history.
// Responses carry a strict Content-Security-Policy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "frontend/assets.h"
#include "frontend/autostart.h"
#include "frontend/event_hub.h"
#include "frontend/one_time_codes.h"
#include "util/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace lumacord::frontend {

struct AppServerOptions {
  int port = 0;                   // 0: a free port
  std::string token;              // the session cookie's value, required on every request
  EventHub* hub = nullptr;        // must outlive the server
  OneTimeCodes* codes = nullptr;  // must outlive the server; issues the addresses' codes
  std::span<const Asset> assets;
  // Forwards one checked command line to the core; an error when the core does not run.
  // Called on a request thread.
  std::function<Status(const std::string& line)> sendCommand;
  // The page asked the app to end ("quit"). Must not block: the app ends elsewhere.
  std::function<void()> onQuit;
  // The page asked to start the core again after it ended.
  std::function<Status()> onRestart;
  // The login entry that /api/autostart shows and sets; an error where there is none.
  Result<Autostart> autostart = fail("Mit der Anmeldung starten ist hier nicht eingerichtet");
  size_t maxBodyBytes = 64 * 1024;
  // An idle event stream sends a comment this often, so a page that went away is noticed.
  std::chrono::milliseconds keepAlive{15'000};
};

class AppServer {
 public:
  // Listens on 127.0.0.1 and serves on a thread of its own.
  static Result<std::unique_ptr<AppServer>> start(AppServerOptions opts);
  // Stops serving (see stop).
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  int port() const { return port_; }
  // A fresh address for a browser: http://127.0.0.1:PORT/?token=CODE with a one-time code.
  std::string oneTimeUrl() const;
  // The address without a code: http://127.0.0.1:PORT/
  std::string baseUrl() const;

  // Closes the event streams (the hub is closed) and stops the server; waits for its threads.
  void stop();

 private:
  AppServer() = default;
  void setupRoutes();
  // The routes, each called from the server's threads. refused answers a request that fails
  // the Host, token, Origin or Content-Type check and says so; the others answer theirs.
  bool refused(const httplib::Request& req, httplib::Response& res) const;
  bool hasSession(const httplib::Request& req) const;
  void getIndex(const httplib::Request& req, httplib::Response& res) const;
  void swapCode(const httplib::Request& req, httplib::Response& res) const;
  void getEvents(httplib::Response& res) const;
  void postCommand(const httplib::Request& req, httplib::Response& res) const;
  void getAsset(const httplib::Request& req, httplib::Response& res) const;
  void postRestart(httplib::Response& res) const;
  void getAutostart(httplib::Response& res) const;
  void postAutostart(const httplib::Request& req, httplib::Response& res) const;

  AppServerOptions opts_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  mutable std::mutex autostartMu_;  // one change of the login entry at a time
};

// Whether a Host header names this server: "127.0.0.1:PORT" or "localhost:PORT".
bool hostAllowed(std::string_view host, int port);
// Whether an Origin header is this app's: "http://127.0.0.1:PORT" or "http://localhost:PORT".
bool originAllowed(std::string_view origin, int port);
// The value of cookie `name` in a Cookie header, or empty.
std::string cookieValue(std::string_view header, std::string_view name);
// Compares in time independent of where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace lumacord::frontend
