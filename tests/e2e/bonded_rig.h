// The whole bonded path as real programs in one network namespace: lumacord-server, the link
// emulator with one emulated link per test link, and lumacord-core in test mode on the
// simulated Mac with the relay configured, bonded mode and the boost on, so that connections
// to its proxy travel bonded over the emulated links. Shared by the fault tests and the
// benchmarks; the caller's clients and origins join the namespace with InNetnsOf(nsPid()).
//
// With veth links instead, the relay runs in a second namespace (relayNsPid()) reached over
// one veth pair per link, with the kernel's tbf for the rate and an nftables rule for random
// packet loss, so the tunnels cross real kernel TCP; origins then live in the relay's
// namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/core_process.h"
#include "e2e/linkemu_process.h"
#include "e2e/relay_process.h"
#include "e2e/temp_dir.h"
#include "fakes/sim_mac.h"

namespace lumacord::testing {

// A link of real kernel TCP: a veth pair, rate-limited both ways, with random loss on both
// ends' output.
struct VethLink {
  std::string name;
  double mbit = 0;         // 0: no limit
  double lossPercent = 0;  // of the packets each end sends
};

struct BondedRigOptions {
  // Emulated links as lumacord-linkemu link arguments ("a,mbit=40,rtt=20ms"); the core's test links
  // carry their names.
  std::vector<std::string> links;
  // Further test links that lead straight to the relay, without emulation (names).
  std::vector<std::string> direct;
  // Veth links to a relay in a namespace of its own; only with no `links` and no `direct`.
  std::vector<VethLink> veth;
  int perLink = 2;  // tunnels per link
  // Wait until the core's automatic speed test, which starts about 10 s after the tunnels
  // came up and runs about 21 s, is over, so that its traffic does not mix with the
  // caller's (benchmarks, and tests that count streams).
  bool quiet = false;
  // Set for the core and the relay on top of their clean environments (benchmark knobs such
  // as LUMACORD_NO_DUPLICATES).
  std::map<std::string, std::string> env;
};

class BondedRig {
 public:
  // Starts everything and waits until every tunnel is up; nullptr (with test failures
  // recorded) when something does not come up.
  static std::unique_ptr<BondedRig> start(BondedRigOptions opts);
  ~BondedRig();

  // Everything runs in this process's network namespace (with veth links: all but the relay).
  pid_t nsPid() const { return holder_->pid(); }
  // The relay's namespace: nsPid() unless the rig has veth links.
  pid_t relayNsPid() const { return relayHolder_ ? relayHolder_->pid() : holder_->pid(); }
  // The relay's address on veth link `name` ("10.77.K.2"); empty for an unknown link.
  std::string vethPeer(const std::string& name) const;
  // Bytes each veth link has carried so far (down: sent by the relay's end).
  std::map<std::string, LinkBytes> vethStats() const;
  RelayProcess& relay() { return *relay_; }
  LinkEmuProcess& emu() { return *emu_; }  // REQUIRES: some emulated link
  CoreProcess& core() { return *core_; }
  const std::string& proxy() const { return proxy_; }  // "127.0.0.1:port" of the local proxy
  int expectedTunnels() const { return expectedTunnels_; }

  // Tunnels the relay holds open now, from its log.
  int openTunnels() const;
  bool waitTunnels(int n, std::chrono::milliseconds timeout);

  // Kills the relay (SIGKILL) and starts it again with the same identity and port.
  bool restartRelay();

  // Whether a rig can run here (namespaces and the simulated Mac); else why not.
  static std::string unavailable();

 private:
  BondedRig() = default;

  int expectedTunnels_ = 0;
  TempDir dir_;
  SimMac mac_;
  std::unique_ptr<Process> holder_;
  std::unique_ptr<Process> relayHolder_;  // with veth links
  std::vector<VethLink> veth_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<LinkEmuProcess> emu_;
  std::unique_ptr<CoreProcess> core_;
  std::string proxy_;
};

#define LUMACORD_REQUIRE_RIG()                                                    \
  do {                                                                            \
    if (auto why = ::lumacord::testing::BondedRig::unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                                        \
    }                                                                             \
  } while (0)

}  // namespace lumacord::testing
