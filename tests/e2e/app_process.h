// The lumacord app under test: the real program (with the real core as its child) in a
// network namespace of its own, and its event stream as a page reads it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace lumacord::testing {

// The path of the built lumacord.
std::string appBinary();

struct AppAddress {
  int port = 0;
  std::string token;
};

// Starts lumacord with `args` (after "-no-browser"), every outside endpoint of the core closed,
// and waits for its first line, the address. nullptr (and *error) when it does not start.
std::unique_ptr<Process> startApp(const std::vector<std::string>& args, AppAddress* address,
                                  std::string* error);

// Reads the app's event stream (the calling thread must be in the app's namespace) and calls
// onData with the JSON text of each event until it returns false or the stream ends.
void readEventStream(const AppAddress& app, const std::function<bool(const std::string&)>& onData);

}  // namespace lumacord::testing
