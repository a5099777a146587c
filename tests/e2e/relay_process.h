// lumacord-server under test: set up with its own -init (a fresh identity and client key)
// and serving in a network namespace of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "e2e/temp_dir.h"
#include "util/join_code.h"

namespace lumacord::testing {

std::string relayBinary();

struct RelayOptions {
  int port = 443;                  // listened on inside the relay's own namespace
  std::string host = "127.0.0.1";  // put into the join code
  ArgvWrapper wrap = netnsWrap;    // e.g. joinNetnsWrap(other) to share a namespace
  std::string dir;                 // empty: a fresh temporary directory
  // Given to the serving step after -config. The relay refuses loopback targets unless told:
  // test origins live on loopback in the relay's namespace.
  std::vector<std::string> serveArgs = {"-allow-dest", "127.0.0.0/8"};
  // Set on top of the clean environment for the serving step (and its restarts).
  std::map<std::string, std::string> env;
};

class RelayProcess : public Process {
 public:
  // Runs -init, then serves its configuration; waits until the relay listens. nullptr (and a
  // test failure) when either step fails.
  static std::unique_ptr<RelayProcess> start(RelayOptions opts = {});
  // Serves the same configuration again (a restart keeps identity, key and arguments).
  static std::unique_ptr<RelayProcess> restart(const RelayProcess& old, ArgvWrapper wrap);
  ~RelayProcess() override;

  const JoinCode& code() const { return code_; }
  const std::string& joinCodeText() const { return codeText_; }
  const std::string& configPath() const { return config_; }
  std::string address() const;  // "127.0.0.1:port" inside the namespace

  // Waits until standard error holds `text`.
  bool waitLog(const std::string& text, std::chrono::milliseconds timeout = kDefaultWait);

  // A run of the relay's command line on its host: lumacord-server -config (this relay's
  // configuration) and `args` (-invite NAME -host HOST, -clients, -revoke NAME, ...), which
  // share the serving relay's files. Waits for it to end; status -1 when it did not.
  struct CliRun {
    int status = -1;
    std::vector<std::string> lines;  // standard output
    std::string err;                 // standard error
  };
  CliRun cli(const std::vector<std::string>& args) const;

 private:
  RelayProcess() = default;
  bool serve(ArgvWrapper wrap);

  std::unique_ptr<TempDir> ownDir_;
  std::string config_;
  std::vector<std::string> serveArgs_;
  std::map<std::string, std::string> env_;
  std::string codeText_;
  JoinCode code_;
};

}  // namespace lumacord::testing
