// A Linux laptop on real interfaces: tests/e2e/linux_laptop.sh builds namespaces for a laptop
// with three veth links (eth1, eth2, usb0) to ISPs shaped by tbf to 40, 20 and 10 Mbit/s, and
// an "internet" where the relay and a checked bulk origin listen on documentation addresses.
// lumacord-core runs in the laptop without test links, as on a real Linux laptop, with the
// relay configured, bonded mode and the boost switched on. Shared by the end-to-end test and
// the benchmark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/bulk_origin.h"
#include "e2e/core_process.h"
#include "e2e/named_netns.h"
#include "e2e/relay_process.h"
#include "e2e/temp_dir.h"

namespace lumacord::testing {

// The laptop's links: interface name, tbf rate, default-route metric.
struct LaptopLink {
  const char* name;
  int mbit;
  int metric;
};
inline constexpr LaptopLink kLaptopLinks[] = {
    {"eth1", 40, 100}, {"eth2", 20, 200}, {"usb0", 10, 300}};
inline constexpr const char* kLaptopRelayIp = "198.51.100.1";
inline constexpr const char* kLaptopOriginIp = "203.0.113.10";

// Arguments the relay is served with: "-allow-dest" for the origin's network (the origin and
// the page benchmark's hosts), addresses of the relay's own namespace.
std::vector<std::string> laptopRelayArgs();

class LinuxLaptop {
 public:
  // Builds the namespaces, starts relay, origin and core, switches the boost on (when this
  // host's desktop allows it) and waits until the core holds every tunnel. nullptr (with test
  // failures recorded) when something does not come up.
  static std::unique_ptr<LinuxLaptop> start(int perLink = 2);
  // Stops the core, the relay and the origin, then removes the namespaces.
  ~LinuxLaptop();

  CoreProcess& core() { return *core_; }
  RelayProcess& relay() { return *relay_; }
  BulkOrigin& origin() { return *origin_; }
  const std::string& proxy() const { return proxy_; }  // "127.0.0.1:port" in the laptop
  std::string laptopNs() const { return prefix_ + "-laptop"; }
  std::string inetNs() const { return prefix_ + "-inet"; }
  // The ISP of the n-th link (1-based, in kLaptopLinks' order): the far end of its veth link.
  std::string ispNs(int n) const { return prefix_ + "-isp" + std::to_string(n); }
  // Whether the boost switched on; else the core's toast that says why not.
  bool boostOn() const { return boostOn_; }
  const std::string& boostRefusal() const { return boostRefusal_; }

  // Empty when a laptop can be built here (root, ip, tc with tbf); else why not.
  static std::string unavailable();

 private:
  LinuxLaptop() = default;

  TempDir dir_;
  std::string prefix_;
  bool up_ = false;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<BulkOrigin> origin_;
  std::unique_ptr<CoreProcess> core_;
  std::string proxy_;
  bool boostOn_ = false;
  std::string boostRefusal_;
};

#define LUMACORD_REQUIRE_LAPTOP()                                                   \
  do {                                                                              \
    if (auto why = ::lumacord::testing::LinuxLaptop::unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                                          \
    }                                                                               \
  } while (0)

}  // namespace lumacord::testing
