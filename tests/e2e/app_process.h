// The lumacord app under test: the real program (with the real core as its child) in a
// network namespace of its own, and its event stream as a page reads it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace lumacord::testing {

// The path of the built lumacord.
std::string appBinary();

// The address the app prints first ("Lumacord: http://127.0.0.1:PORT/?token=CODE"), and the
// session cookie a load of it gave.
struct AppAddress {
  int port = 0;
  std::string code;    // the one-time code
  std::string cookie;  // "lumacord_token=SECRET" once openAddress took the code
};

struct AppStart {
  std::vector<std::string> args;           // after "-no-browser" (when noBrowser)
  std::string runtimeDir;                  // XDG_RUNTIME_DIR: the app's one-instance socket
  std::map<std::string, std::string> env;  // further variables
  bool noBrowser = true;
  ArgvWrapper wrap = netnsWrap;  // a fresh namespace, or the running app's
};

// Starts lumacord, every outside endpoint of the core closed, and waits for its first line,
// the address. nullptr (and *error) when it does not start or prints no address.
std::unique_ptr<Process> startApp(const AppStart& start, AppAddress* address, std::string* error);

// Reads "Lumacord: http://127.0.0.1:PORT/?token=CODE" into *address.
bool parseAddressLine(const std::string& line, AppAddress* address);

// Loads the address's code once as a browser does (the calling thread in the app's
// namespace) and keeps the session cookie the app sets. Returns the HTTP status (0: none).
int openAddress(AppAddress* address);

// Reads the app's event stream (the calling thread must be in the app's namespace) and calls
// onData with the JSON text of each event until it returns false or the stream ends.
void readEventStream(const AppAddress& app, const std::function<bool(const std::string&)>& onData);

}  // namespace lumacord::testing
