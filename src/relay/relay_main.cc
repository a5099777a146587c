/*
 * Turns the command line into a map of options and runs the one action they select: serving,
 * writing a new configuration, or managing invited devices. relayMain picks the action from which
 * options are present and returns its exit status: 0 for success, 2 for a wrong command line, 1
 * when the work itself fails. Join codes and the device list go to standard output and messages to
 * standard error, so a script can capture the result alone. Inviting and revoking only change the
 * state folder's client list; a running relay notices the change by itself. Serving blocks the
 * calling thread until a signal arrives.
 */
#include "relay/relay_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "net/server_cert.h"
#include "net/tcp.h"
#include "relay/client_keys.h"
#include "relay/relay_server.h"
#include "relayconf/relay_config.h"
#include "util/encoding.h"
#include "util/error.h"
#include "util/file.h"
#include "util/ip.h"
#include "util/join_code.h"
#include "util/random.h"
#include "util/signals.h"
#include "util/task.h"

namespace lumacord::relay {
namespace {

// Passed as kUsage.data() to C functions that need a terminating zero. That works because the view
// covers one whole string literal; a shortened view would print past its end.
constexpr std::string_view kUsage =
    "usage: lumacord-server -config FILE [-state DIR] [-allow-dest CIDR[,CIDR...]] [-v]\n"
    "       lumacord-server -init DIR -host HOST [-port PORT]\n"
    "       lumacord-server -config FILE [-state DIR] -invite NAME -host HOST\n"
    "       lumacord-server -config FILE [-state DIR] -clients\n"
    "       lumacord-server -config FILE [-state DIR] -revoke NAME\n"
    "\n"
    "  -config FILE  serve with the configuration in FILE\n"
    "  -state DIR    the folder of clients.json, the keys of invited devices (default:\n"
    "                $STATE_DIRECTORY, else the folder of the configuration file)\n"
    "  -allow-dest CIDR[,CIDR...]\n"
    "                let streams reach these ranges, which are refused otherwise (loopback,\n"
    "                private, link-local, shared, multicast and this host's own addresses);\n"
    "                for a relay that serves its own LAN\n"
    "  -v            log every stream with its destination\n"
    "  -init DIR     write DIR/config.json with a new certificate and client key, and print\n"
    "                the join code that a Lumacord core imports\n"
    "  -host HOST    the address clients reach this relay at (with -init)\n"
    "  -port PORT    the port to listen on and to put into the join code (with -init; 443)\n"
    "  -invite NAME  give device NAME a key of its own and print its join code for HOST\n"
    "  -clients      list the invited devices: name, created, last connected (UTC)\n"
    "  -revoke NAME  take device NAME's key away; a running relay ends its sessions\n"
    "                within 2 seconds\n";

// Options with one or two dashes, each value after "=" or as the next argument.
std::optional<std::map<std::string, std::string>> parseArgs(std::span<const std::string_view> args,
                                                            std::string& error) {
  // These options take a value and the ones in kFlags take none. A new option must be in one of
  // the two sets, or it is reported as unknown.
  static const std::set<std::string> kKnown = {"config",     "init",  "host",   "port",
                                               "allow-dest", "state", "invite", "revoke"};
  static const std::set<std::string> kFlags = {"v", "clients"};
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-" || a == "--") {
      error = "unexpected argument " + std::string(a);
      return std::nullopt;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    // Help drops whatever was parsed before it, so relayMain sees "help" alone. A mistake earlier
    // on the line is still reported instead.
    if (a == "h" || a == "help") return std::map<std::string, std::string>{{"help", ""}};
    std::string name(a.substr(0, a.find('=')));
    // name == a holds only without "=", so "-v=1" is not taken as a flag and ends as an unknown
    // option.
    if (kFlags.contains(name) && name == a) {
      out[name] = "";
      continue;
    }
    if (!kKnown.contains(name)) {
      error = "unknown option -" + name;
      return std::nullopt;
    }
    // Only the first "=" separates, so a value may contain more of them, and "-state=" gives an
    // empty value. When an option is repeated, the last value stays.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      out[name] = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is the value even if it begins with a dash; the increment keeps the loop
      // from reading it again as an option.
      out[name] = std::string(args[++i]);
    } else {
      error = "option -" + name + " needs a value";
      return std::nullopt;
    }
  }
  return out;
}

// The relay's log function, called from several of its threads at once. gmtime_r fills the local
// tm, where gmtime would share one buffer between the threads.
void logLine(std::string_view line) {
  static std::mutex mu;
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::lock_guard lock(mu);
  // The view need not end in a zero byte, hence the explicit length.
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

// The host a join code carries: an IP address (an IPv6 one may come in brackets, the code
// carries it bare) or a host name of letters, digits and hyphens in dot-separated labels.
// nullopt for anything else.
std::optional<std::string> joinCodeHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto ip = IpAddr::parse(host.substr(1, host.size() - 2));
    if (!ip || !ip->isV6()) return std::nullopt;
    return ip->toString();
  }
  if (auto ip = IpAddr::parse(host)) return ip->toString();
  if (host.empty() || host.size() > 253) return std::nullopt;
  bool lastAllDigits = false;
  // The bound includes host.size() so that a trailing dot is seen: in "relay." the second round
  // starts at 6, the size, finds an empty label and refuses. Without the dot, at ends one past the
  // size and the loop stops.
  for (size_t at = 0; at <= host.size();) {
    size_t dot = std::min(host.find('.', at), host.size());
    std::string_view label = host.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return std::nullopt;
    }
    // Starts afresh for each label, so after the loop it speaks of the last one: "10.example"
    // passes and "example.10" does not.
    lastAllDigits = true;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return std::nullopt;
      lastAllDigits &= digit;
    }
    at = dot + 1;
  }
  // "1.2.3.999" is a broken address, not a name.
  if (lastAllDigits) return std::nullopt;
  return std::string(host);
}

// Makes DIR ready for config.json without touching anything that was there: a missing folder
// is made (mode 0700, its parents as the umask says), an empty one is used as it is, and
// anything else is refused with a message on standard error.
bool prepareInitDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  // A missing path may also set ec, but it is a normal case here, so only other errors end the
  // attempt.
  if (ec && st.type() != fs::file_type::not_found) {
    std::fprintf(stderr, "lumacord-server: cannot look at %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return false;
  }
  if (st.type() == fs::file_type::not_found) {
    if (auto parent = fs::path(dir).parent_path(); !parent.empty()) {
      fs::create_directories(parent, ec);
    }
    // The mode is given at creation, so the folder is at no moment open to other users; the umask
    // can only take bits away.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      std::fprintf(stderr, "lumacord-server: cannot make %s: %s\n", dir.c_str(),
                   errnoText("mkdir", errno).c_str());
      return false;
    }
    ::chmod(dir.c_str(), 0700);  // the folder made just now: whatever the umask took away
    return true;
  }
  if (st.type() != fs::file_type::directory) {
    std::fprintf(stderr, "lumacord-server: %s exists and is not a folder\n", dir.c_str());
    return false;
  }
  std::string path = joinPath(dir, "config.json");
  // Asked before the emptiness check to give the more helpful message. symlink_status does not
  // follow links, so a link named config.json counts even when its target is missing.
  if (fs::exists(fs::symlink_status(path, ec))) {
    // Replacing it would lock out every client that has the old join code.
    std::fprintf(stderr, "lumacord-server: %s exists already; remove it first to start over\n",
                 path.c_str());
    return false;
  }
  bool empty = fs::is_empty(dir, ec);
  // A folder that cannot be listed is treated like one that is not empty.
  if (ec || !empty) {
    std::fprintf(stderr,
                 "lumacord-server: %s is not empty; give a new or an empty folder for the "
                 "relay's configuration\n",
                 dir.c_str());
    return false;
  }
  return true;
}

// Checks all three options before touching the disk, so a wrong one (status 2) leaves no folder
// behind. Failures from prepareInitDir onwards return 1.
int init(const std::string& dir, const std::string& hostText, const std::string& portText) {
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so comparing p with the end refuses
  // "443x". A number too large for int is reported through ec.
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) {
    std::fprintf(stderr, "lumacord-server: -port must be a number from 1 to 65535\n");
    return 2;
  }
  auto host = joinCodeHost(hostText);
  if (!host) {
    std::fprintf(stderr,
                 "lumacord-server: -host must be a host name or an IP address (IPv6 bare or in "
                 "brackets, without a port)\n");
    return 2;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "lumacord-server: -init needs a folder\n");
    return 2;
  }
  if (!prepareInitDir(dir)) return 1;
  std::string path = joinPath(dir, "config.json");
  auto cert = net::makeCert();
  if (!cert) {
    std::fprintf(stderr, "lumacord-server: %s\n", cert.error().text.c_str());
    return 1;
  }
  // 32 bytes give the 64 hex digits that RelayServer::start demands of a token.
  std::string token = hexEncode(randomBytes(32));
  // The listen address has no host part, so the relay listens on every address; the name from
  // -host goes only into the join code.
  RelayConfig cfg{cert->certPem, cert->keyPem, ":" + std::to_string(port), {token}};
  // Mode 0600 because the file holds the private key and the client token.
  if (auto st = writeFileAtomic(path, encodeRelayConfig(cfg), 0600); !st) {
    std::fprintf(stderr, "lumacord-server: %s\n", st.error().text.c_str());
    return 1;
  }
  // Printed only once the file is written, so no code is handed out for a token or certificate
  // that was not stored. The pin lets the client recognise this certificate.
  std::printf("%s\n", encodeJoinCode({*host, port, token, cert->pin}).c_str());
  std::fprintf(stderr, "lumacord-server: wrote %s; start with: lumacord-server -config %s\n",
               path.c_str(), path.c_str());
  return 0;
}

// The configuration in path, or nullopt after saying why.
std::optional<RelayConfig> readConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    std::fprintf(stderr, "lumacord-server: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  auto cfg = parseRelayConfig(*text);
  if (!cfg) {
    std::fprintf(stderr, "lumacord-server: %s: %s\n", path.c_str(), cfg.error().text.c_str());
    return std::nullopt;
  }
  return *cfg;
}

// "2025-03-01 12:00:00" (UTC) for Unix seconds; "never" for 0.
std::string utcTime(std::int64_t unix) {
  // Zero stands for a device that has not connected yet, not for the first second of 1970.
  if (unix == 0) return "never";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

// Invites device `name` into the state folder's clients.json and prints its join code:
// the relay's certificate pin, HOST, the port of "listen" and the new key.
int invite(const std::string& configPath, const std::string& state, const std::string& name,
           const std::string& host) {
  // Unlike with -init, an IPv6 address must come bare here: brackets are refused, not stripped.
  if (host.empty() || host.find_first_of(" \t\r\n/[]") != std::string::npos) {
    std::fprintf(stderr, "lumacord-server: -host must be a host name or IP address\n");
    return 2;
  }
  auto cfg = readConfig(configPath);
  if (!cfg) return 1;
  auto hp = splitHostPort(cfg->listen.starts_with(":") ? "0.0.0.0" + cfg->listen : cfg->listen);
  auto pin = net::certPemPin(cfg->certPem);
  // Checked before the client list changes: otherwise a bad configuration would leave a device
  // invited without a join code to give it.
  if (!hp || !pin) {
    std::fprintf(stderr, "lumacord-server: %s: bad \"listen\" or \"cert\"\n", configPath.c_str());
    return 1;
  }
  ClientKey added;
  auto r = ClientStore(state).update([&](ClientList& list) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return addClient(list, name, std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                     &added);
  });
  // Two kinds of failure: r without a value carries the store's error, while r with a value other
  // than kNone says why addClient turned the name down. added is used only after both are ruled
  // out.
  if (!r || *r != Refusal::kNone) {
    std::fprintf(stderr, "lumacord-server: -invite: %s\n",
                 r ? std::string(refusalText(*r)).c_str() : r.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", encodeJoinCode({host, hp->port, added.key, *pin}).c_str());
  std::fprintf(stderr,
               "lumacord-server: invited %s; a running relay accepts its key within 2 seconds\n",
               name.c_str());
  return 0;
}

// Lists the invited devices, one line each: name, created and last connected, separated by
// tabs.
int listClients(const std::string& state) {
  // Read from the stored list, not from a running relay, which writes connection times back only
  // now and then. The last time shown can therefore lag behind.
  auto list = ClientStore(state).load();
  if (!list) {
    std::fprintf(stderr, "lumacord-server: %s\n", list.error().text.c_str());
    return 1;
  }
  for (const auto& c : *list) {
    std::printf("%s\t%s\t%s\n", c.name.c_str(), utcTime(c.created).c_str(),
                utcTime(c.last).c_str());
  }
  return 0;
}

int revoke(const std::string& state, const std::string& name) {
  // Changes the stored list only. A running relay sees the new version in its next round, drops
  // the key and closes the sessions that used it.
  auto r = ClientStore(state).update([&](ClientList& list) { return removeClient(list, name); });
  if (!r || *r != Refusal::kNone) {
    std::fprintf(stderr, "lumacord-server: -revoke: %s\n",
                 r ? std::string(refusalText(*r)).c_str() : r.error().text.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "lumacord-server: revoked %s; a running relay ends its sessions within 2 seconds\n",
               name.c_str());
  return 0;
}

// Runs the relay until a signal arrives. The -allow-dest ranges are checked before any file is
// read; a mistake there is a command line error with status 2, while later failures return 1.
int serve(const std::string& path, const std::string& allowDest, bool verbose,
          const std::string& state) {
  std::vector<IpRange> allowed;
  if (!allowDest.empty()) {
    auto ranges = IpRange::parseList(allowDest);
    if (!ranges) {
      std::fprintf(stderr, "lumacord-server: -allow-dest: %s\n", ranges.error().text.c_str());
      return 2;
    }
    allowed = std::move(*ranges);
  }
  auto text = readFile(path);
  if (!text) {
    std::fprintf(stderr, "lumacord-server: cannot read %s\n", path.c_str());
    return 1;
  }
  auto cfg = parseRelayConfig(*text);
  if (!cfg) {
    std::fprintf(stderr, "lumacord-server: %s: %s\n", path.c_str(), cfg.error().text.c_str());
    return 1;
  }
  RelayLimits limits;
  // The task limit, like the lookup bounds below, holds for the whole process and is set before
  // RelayServer::start creates its threads.
  setTaskLimit(limits.maxTasks);
  net::boundLookupTime(limits.lookupTimeout, limits.lookupAttempts);  // before any thread
  // The null is the clock, for which the server then uses the system's. A state folder makes the
  // server load the invited devices and watch for changes to them.
  RelayServer::Options opts{*cfg, limits, nullptr, logLine, allowed, verbose, state};
  // For benchmarks only: what the copies of quick frames bring (README, Benchmarks).
  const char* noCopies = std::getenv("LUMACORD_NO_DUPLICATES");
  // Only the exact value "1" turns the copies off; unset or "0" leaves them on.
  opts.copyQuick = noCopies == nullptr || std::string_view(noCopies) != "1";
  // On success the server is already accepting connections on its own threads; this thread has
  // nothing left to do but wait.
  auto server = RelayServer::start(std::move(opts));
  if (!server) {
    std::fprintf(stderr, "lumacord-server: %s\n", server.error().text.c_str());
    return 1;
  }
  Event done;
  // Failing to set up the signals is logged but does not end the relay, which goes on serving.
  if (auto st = notifySignals({SIGTERM, SIGINT, SIGHUP}, [&done](int) { done.fire(); }); !st) {
    logLine("signals: " + st.error().text);
  }
  // The handler only fires the event, and the stopping happens on this thread, because stop()
  // joins the server's threads and waits for every connection to end.
  done.wait();
  logLine("stopping");
  (*server)->stop();
  return 0;
}

using Opts = std::map<std::string, std::string>;

// The state folder for the options: -state, $STATE_DIRECTORY, the configuration's folder.
std::string stateOf(const Opts& opts) {
  // Needs -config to be present, since at() throws without it; both callers run only after
  // relayMain has checked for it.
  return stateFolder(opts.contains("state") ? opts.at("state") : "", std::getenv("STATE_DIRECTORY"),
                     opts.at("config"));
}

// Runs -invite, -clients or -revoke when exactly one of them is given with only the options
// it takes (-config, -state, and -host for -invite); nullopt when none is given, 2 for a
// wrong combination.
std::optional<int> manageClients(const Opts& opts) {
  // Each contains() counts as 0 or 1, so the sum is the number of actions given.
  int actions = opts.contains("invite") + opts.contains("clients") + opts.contains("revoke");
  if (actions == 0) return std::nullopt;
  std::set<std::string> allowed = {"config", "state", "invite", "clients", "revoke"};
  if (opts.contains("invite")) allowed.insert("host");
  // The set above holds all three actions, so giving two of them is caught by this count and not
  // by the loop below.
  bool fits = actions == 1 && (!opts.contains("invite") || opts.contains("host"));
  // Any other option spoils the combination: "-clients -v" is refused, and so is "-revoke NAME
  // -host HOST".
  for (const auto& [name, value] : opts) fits = fits && allowed.contains(name);
  if (!fits) {
    std::fprintf(stderr,
                 "lumacord-server: give one of -invite NAME -host HOST, -clients or -revoke NAME "
                 "with -config (and -state)\n%s",
                 kUsage.data());
    return 2;
  }
  std::string state = stateOf(opts);
  if (opts.contains("invite")) {
    return invite(opts.at("config"), state, opts.at("invite"), opts.at("host"));
  }
  if (opts.contains("clients")) return listClients(state);
  return revoke(state, opts.at("revoke"));
}

}  // namespace

// opts is empty after a parsing error, so each branch tests it first and such a call falls through
// to the message at the end. The order matters: management actions also carry -config and must be
// tried before serving.
int relayMain(std::span<const std::string_view> args) {
  std::string error;
  auto opts = parseArgs(args, error);
  if (opts && opts->contains("help")) {
    std::fputs(kUsage.data(), stderr);
    return 0;
  }
  if (opts && opts->contains("config") && !opts->contains("init")) {
    if (auto status = manageClients(*opts)) return *status;
  }
  // Reached when no management action was given. -host has no meaning for serving, so "-config
  // FILE -host HOST" ends in the usage text and does not start a relay.
  if (opts && opts->contains("config") && !opts->contains("init") && !opts->contains("host")) {
    return serve(opts->at("config"), opts->contains("allow-dest") ? opts->at("allow-dest") : "",
                 opts->contains("v"), stateOf(*opts));
  }
  if (opts && opts->contains("init") && opts->contains("host") && !opts->contains("config") &&
      !opts->contains("allow-dest") && !opts->contains("v")) {
    // The default port is passed as text so that it goes through the same check as a given one.
    return init(opts->at("init"), opts->at("host"),
                opts->contains("port") ? opts->at("port") : "443");
  }
  // A message from parseArgs is more precise and is kept; this one is for options that are each
  // valid but select no action together.
  if (error.empty()) error = "give either -config or -init with -host";
  std::fprintf(stderr, "lumacord-server: %s\n%s", error.c_str(), kUsage.data());
  return 2;
}

}  // namespace lumacord::relay
