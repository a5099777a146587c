#include "e2e/bonded_rig.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e/netns.h"
#include "util/file.h"

namespace lumacord::testing {

using namespace std::chrono_literals;

namespace {

// Arguments every relay of a rig is served with: the one place to give the relay what it
// needs to reach the test origins, which listen on loopback in the relay's namespace.
const std::vector<std::string> kRelayServeArgs = {"-allow-dest", "127.0.0.0/8"};

// Veth link k (from 1) joins 10.77.k.1 (the core's end, "lK") to 10.77.k.2 (the relay's
// end, "rK").
std::string vethNet(size_t k) { return "10.77." + std::to_string(k) + "."; }

// Runs a command (ip, tc, nft) inside the namespace of `pid`; false (and a test failure)
// when it fails.
bool runIn(pid_t pid, std::vector<std::string> argv) {
  std::string error, what;
  for (const auto& a : argv) what += (what.empty() ? "" : " ") + a;
  auto p = Process::start({std::move(argv), cleanEnvironment(), joinNetnsWrap(pid)}, &error);
  if (!p) {
    ADD_FAILURE() << what << ": " << error;
    return false;
  }
  auto status = p->waitExit();
  if (status != 0) {
    ADD_FAILURE() << what << " failed: " << p->errorOutput();
    return false;
  }
  return true;
}

// One veth link between the namespaces of `core` and `relay`: addresses, tbf for the rate
// and an nftables rule for loss, on both ends.
bool addVethLink(pid_t core, pid_t relay, size_t k, const VethLink& l) {
  const std::string local = "l" + std::to_string(k), peer = "r" + std::to_string(k);
  if (!runIn(core, {"/usr/sbin/ip", "link", "add", local, "type", "veth", "peer", "name", peer,
                    "netns", std::to_string(relay)})) {
    return false;
  }
  for (auto [pid, dev, host] : {std::tuple{core, local, 1}, std::tuple{relay, peer, 2}}) {
    std::string addr = vethNet(k) + std::to_string(host) + "/24";
    // One segment per packet: otherwise the kernel hands 64 KiB bursts down whole and the
    // loss rule drops a burst at a time, a loss rate the percentage does not describe.
    if (!runIn(pid, {"/usr/sbin/ip", "link", "set", dev, "gso_max_segs", "1"}) ||
        !runIn(pid, {"/usr/sbin/ip", "addr", "add", addr, "dev", dev}) ||
        !runIn(pid, {"/usr/sbin/ip", "link", "set", dev, "up"})) {
      return false;
    }
    // A burst below the largest packet the kernel hands down would drop everything.
    if (l.mbit > 0 && !runIn(pid, {"/usr/sbin/tc", "qdisc", "add", "dev", dev, "root", "tbf",
                                   "rate", std::to_string(std::llround(l.mbit * 1000)) + "kbit",
                                   "burst", "256kb", "latency", "50ms"})) {
      return false;
    }
    if (l.lossPercent > 0) {
      // In hundredths of a percent: "numgen random mod 10000 < 100" drops 1 %.
      auto cut = std::to_string(std::llround(l.lossPercent * 100));
      if (!runIn(pid, {"/usr/sbin/nft", "add table inet lumacord_loss"}) ||
          !runIn(pid,
                 {"/usr/sbin/nft",
                  "add chain inet lumacord_loss out { type filter hook output priority 0 ; }"}) ||
          !runIn(pid, {"/usr/sbin/nft", "add rule inet lumacord_loss out oifname \"" + dev +
                                            "\" numgen random mod 10000 < " + cut + " drop"})) {
        return false;
      }
    }
  }
  return true;
}

// Bytes sent and received per interface of the namespace of `pid`, from /proc/PID/net/dev.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceBytes(pid_t pid) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  auto text = readFile("/proc/" + std::to_string(pid) + "/net/dev");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    out[name] = {v[8], v[0]};  // transmitted bytes, received bytes
  }
  return out;
}

}  // namespace

std::string BondedRig::vethPeer(const std::string& name) const {
  for (size_t k = 0; k < veth_.size(); ++k) {
    if (veth_[k].name == name) return vethNet(k + 1) + "2";
  }
  return "";
}

std::map<std::string, LinkBytes> BondedRig::vethStats() const {
  std::map<std::string, LinkBytes> out;
  if (!relayHolder_) return out;
  auto bytes = interfaceBytes(relayHolder_->pid());
  for (size_t k = 0; k < veth_.size(); ++k) {
    auto [tx, rx] = bytes["r" + std::to_string(k + 1)];
    out[veth_[k].name] = {.down = tx, .up = rx};
  }
  return out;
}

std::string BondedRig::unavailable() {
  if (!netnsUnavailable().empty()) return netnsUnavailable();
  if (!SimMac::available()) return "the simulated Mac needs mount namespaces (root)";
  return "";
}

std::unique_ptr<BondedRig> BondedRig::start(BondedRigOptions opts) {
  std::unique_ptr<BondedRig> rig(new BondedRig);
  rig->holder_ = namespaceHolder();
  if (!rig->holder_) return nullptr;
  ArgvWrapper inNs = joinNetnsWrap(rig->holder_->pid());
  if (!opts.veth.empty()) {
    if (!opts.links.empty() || !opts.direct.empty()) {
      ADD_FAILURE() << "veth links go with no emulated or direct links";
      return nullptr;
    }
    rig->relayHolder_ = namespaceHolder();
    if (!rig->relayHolder_) return nullptr;
    rig->veth_ = opts.veth;
    for (size_t k = 0; k < opts.veth.size(); ++k) {
      if (!addVethLink(rig->holder_->pid(), rig->relayHolder_->pid(), k + 1, opts.veth[k])) {
        return nullptr;
      }
    }
  }
  rig->relay_ = RelayProcess::start(
      {.wrap = joinNetnsWrap(rig->relayNsPid()), .serveArgs = kRelayServeArgs, .env = opts.env});
  if (!rig->relay_) return nullptr;

  std::string testLinks;
  if (!opts.links.empty()) {
    rig->emu_ = LinkEmuProcess::start({rig->relay_->address(), opts.links, {}, inNs});
    if (!rig->emu_) return nullptr;
    for (const auto& params : opts.links) {
      std::string name = params.substr(0, params.find(','));
      testLinks += (testLinks.empty() ? "" : ",") + name + "=" + rig->emu_->address(name);
    }
  }
  for (const auto& name : opts.direct) {
    testLinks += (testLinks.empty() ? "" : ",") + name + "=" + rig->relay_->address();
  }
  for (const auto& l : opts.veth) {
    testLinks += (testLinks.empty() ? "" : ",") + l.name + "=" + rig->vethPeer(l.name) + ":" +
                 std::to_string(rig->relay_->code().port);
  }
  rig->expectedTunnels_ =
      static_cast<int>(opts.links.size() + opts.direct.size() + opts.veth.size()) * opts.perLink;

  const JoinCode& code = rig->relay_->code();
  nlohmann::json cfg = {
      {"server", {{"host", code.host}, {"port", code.port}, {"key", code.key}, {"pin", code.pin}}},
      {"mode", "bond"},
      {"per_link", opts.perLink}};
  const std::string& dir = rig->dir_.path();
  if (!writeFileAtomic(joinPath(dir, "config.json"), cfg.dump(), 0600)) {
    ADD_FAILURE() << "cannot write the core's config.json";
    return nullptr;
  }
  rig->core_ = CoreProcess::start(
      {.dir = dir,
       .testLinks = testLinks,
       .env = opts.env,
       .wrap = [mac = &rig->mac_, pid = rig->holder_->pid()](const std::vector<std::string>& argv) {
         return mac->wrapJoining(pid, argv);
       }});
  if (!rig->core_) return nullptr;
  auto state = rig->core_->waitEvent("state");
  if (!state) {
    ADD_FAILURE() << "no first state event: " << rig->core_->errorOutput();
    return nullptr;
  }
  rig->proxy_ = "127.0.0.1:" + std::to_string((*state)["port"].get<int>());
  // The boost on: connections to the proxy are carried, bonded while tunnels are up.
  rig->core_->send(R"({"cmd":"boost","on":true})");
  for (;;) {
    state = rig->core_->waitEvent("state");
    if (!state) {
      ADD_FAILURE() << "the boost did not switch on";
      return nullptr;
    }
    if ((*state)["boost"] == true) break;
  }
  if (!rig->waitTunnels(rig->expectedTunnels_, 30s)) {
    ADD_FAILURE() << "only " << rig->openTunnels() << " of " << rig->expectedTunnels_
                  << " tunnels came up:\n"
                  << rig->relay_->errorOutput();
    return nullptr;
  }
  if (opts.quiet) {
    for (;;) {
      auto speed = rig->core_->waitEvent("speed", 60s);
      if (!speed) {
        ADD_FAILURE() << "the automatic speed test did not run";
        return nullptr;
      }
      if ((*speed)["phase"] == "done") break;
    }
  }
  return rig;
}

BondedRig::~BondedRig() {
  // The core first, so that it does not redial into programs that are going away.
  if (core_) core_->stop();
  core_.reset();
  emu_.reset();
  relay_.reset();
  // The veth pairs go with the namespaces.
  relayHolder_.reset();
}

int BondedRig::openTunnels() const {
  static const std::regex line(R"(tunnel \S+ (opened from|closed))");
  std::string log = relay_->errorOutput();
  int open = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    open += (*it)[1] == "closed" ? -1 : 1;
  }
  return open;
}

bool BondedRig::waitTunnels(int n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (openTunnels() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool BondedRig::restartRelay() {
  relay_->signal(SIGKILL);
  if (!relay_->waitExit()) return false;
  auto again = RelayProcess::restart(*relay_, joinNetnsWrap(relayNsPid()));
  if (!again) return false;
  relay_ = std::move(again);
  return true;
}

}  // namespace lumacord::testing
