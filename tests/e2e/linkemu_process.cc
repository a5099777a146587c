/*
 * Runs the link emulator as a child process and talks to it in lines of text. start() builds the
 * argument list and returns once a "ready" line has come in. From then on command() sends one
 * control line and blocks until waitAnswer() takes the reply that onLineLocked() queued. stats()
 * is such a command too, whose numbers arrive on lines of their own ahead of the "ok stats" reply.
 */
#include "e2e/linkemu_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace lumacord::testing {

std::string linkEmuBinary() { return std::string(LUMACORD_BUILD_DIR) + "/bin/lumacord-linkemu"; }

std::unique_ptr<LinkEmuProcess> LinkEmuProcess::start(LinkEmuOptions opts) {
  std::unique_ptr<LinkEmuProcess> p(new LinkEmuProcess);
  Options po;
  po.argv = {linkEmuBinary(), "-to", opts.upstream};
  for (const auto& l : opts.links) {
    po.argv.push_back("-link");
    po.argv.push_back(l);
  }
  for (const auto& s : opts.schedule) {
    po.argv.push_back("-at");
    po.argv.push_back(s);
  }
  po.env = cleanEnvironment();
  po.wrap = std::move(opts.wrap);
  std::string error;
  if (!p->startProcess(po, &error)) {
    ADD_FAILURE() << "lumacord-linkemu: " << error;
    return nullptr;
  }
  if (!p->waitFor([&] { return p->ready_; }, kDefaultWait)) {
    ADD_FAILURE() << "lumacord-linkemu did not get ready: " << p->errorOutput();
    return nullptr;
  }
  return p;
}

// Ends the process here because in the base destructor this class's fields and its onLineLocked()
// would already be gone.
LinkEmuProcess::~LinkEmuProcess() { endProcess(); }

std::string LinkEmuProcess::address(const std::string& name) const {
  for (const auto& [n, a] : addresses_) {
    if (n == name) return a;
  }
  return "";
}

SteadyTime LinkEmuProcess::readyAt() const {
  std::lock_guard lock(mu_);
  return readyAt_;
}

std::string LinkEmuProcess::testLinks() const {
  std::string out;
  for (const auto& [n, a] : addresses_) out += (out.empty() ? "" : ",") + n + "=" + a;
  return out;
}

void LinkEmuProcess::onLineLocked(const std::string& line) {
  if (line.starts_with("listen ")) {
    std::istringstream in(line.substr(7));
    std::string name, addr;
    if (in >> name >> addr) addresses_.emplace_back(name, addr);
  } else if (line == "ready") {
    ready_ = true;
    readyAt_ = std::chrono::steady_clock::now();
  } else if (line.starts_with("stats ")) {
    std::istringstream in(line.substr(6));
    std::string name, item;
    in >> name;
    LinkBytes b;
    // Items look like "down=4096"; one without "=" is skipped and an unknown key is ignored, but
    // its value must still start with a number or stoull throws.
    while (in >> item) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq);
      std::uint64_t v = std::stoull(item.substr(eq + 1));
      if (key == "down") b.down = v;
      if (key == "up") b.up = v;
      if (key == "conns") b.conns = static_cast<int>(v);
    }
    pendingStats_[name] = b;
  } else if (line.starts_with("ok ") || line.starts_with("error ")) {
    // The lines of one report gather in pendingStats_ and replace lastStats_ as a whole, before
    // the answer is queued, so stats() finds a full report when command() returns.
    if (line == "ok stats") {
      lastStats_ = std::move(pendingStats_);
      pendingStats_.clear();
    }
    answers_.push_back(line);
  }
}

std::string LinkEmuProcess::waitAnswer() {
  std::string answer;
  // The predicate removes the oldest answer itself; on a timeout the string stays empty, which
  // command() reports as "no answer".
  waitFor(
      [&] {
        if (answers_.empty()) return false;
        answer = answers_.front();
        answers_.erase(answers_.begin());
        return true;
      },
      kDefaultWait);
  return answer;
}

bool LinkEmuProcess::command(const std::string& line) {
  // Held until the answer is in, since answers are matched to commands only by their order.
  std::lock_guard lock(commandMu_);
  if (!send(line)) {
    ADD_FAILURE() << "lumacord-linkemu has ended";
    return false;
  }
  std::string answer = waitAnswer();
  if (!answer.starts_with("ok ")) {
    ADD_FAILURE() << line << ": " << (answer.empty() ? "no answer" : answer);
    return false;
  }
  return true;
}

std::map<std::string, LinkBytes> LinkEmuProcess::stats() {
  if (!command("stats")) return {};
  std::lock_guard lock(mu_);
  return lastStats_;
}

}  // namespace lumacord::testing
