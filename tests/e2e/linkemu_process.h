// lumacord-linkemu under test: started with its links (each listening on a port of its own
// choosing in the emulator's network namespace), driven through its control lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "util/event.h"

namespace lumacord::testing {

std::string linkEmuBinary();

struct LinkEmuOptions {
  std::string upstream;               // "-to"
  std::vector<std::string> links;     // "-link" arguments, e.g. "a,mbit=40,rtt=20ms"
  std::vector<std::string> schedule;  // "-at" entries, e.g. "2s:a:blackhole"
  ArgvWrapper wrap = netnsWrap;
};

// Bytes a link has delivered so far, from a "stats" line.
struct LinkBytes {
  std::uint64_t down = 0, up = 0;
  int conns = 0;
};

class LinkEmuProcess : public Process {
 public:
  // Starts the emulator and waits for its "ready"; nullptr (and a test failure) otherwise.
  static std::unique_ptr<LinkEmuProcess> start(LinkEmuOptions opts);
  ~LinkEmuProcess() override;

  // The address link `name` listens on; empty for an unknown link.
  std::string address(const std::string& name) const;
  // When the emulator said "ready": its schedules (rates, flapping) started just before.
  SteadyTime readyAt() const;
  // "-test-links" text for the core: "name=address" of every link, in the order given.
  std::string testLinks() const;

  // Sends a control line ("lost a", "restore a", ...) and waits for its "ok" answer. False
  // (and a test failure) on an "error" answer or none.
  bool command(const std::string& line);
  // Every link's delivered bytes now; empty (and a test failure) when the emulator does not
  // answer.
  std::map<std::string, LinkBytes> stats();

 private:
  LinkEmuProcess() = default;
  void onLineLocked(const std::string& line) override;
  // Waits for the next answer line starting with "ok " or "error "; returns it ("" on none).
  std::string waitAnswer();

  // Guarded by mu_; the first two are complete (and constant) once start() returned.
  std::vector<std::pair<std::string, std::string>> addresses_;  // from the "listen" lines
  bool ready_ = false;
  SteadyTime readyAt_{};
  std::vector<std::string> answers_;  // "ok ..." and "error ..." lines not yet consumed
  std::map<std::string, LinkBytes> pendingStats_;
  std::map<std::string, LinkBytes> lastStats_;
  std::mutex commandMu_;  // one control line in flight at a time
};

}  // namespace lumacord::testing
