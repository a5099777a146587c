// The links on macOS: the hardware ports of networksetup, their labels, and the scan that
// decides which interfaces are links with the macOS rules.
#include "platform/macos/mac_link_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/iface_fixture.h"
#include "platform/macos/hardware_ports.h"
#include "util/clock.h"
#include "util/json_out.h"

namespace lumacord::platform {
namespace {

using namespace std::chrono_literals;

// The text of a recorded output under tests/platform/macos/fixtures/.
std::string recorded(const std::string& name) {
  // Binary mode keeps the bytes as recorded; the carriage returns in the port list are part of
  // what is tested.
  std::ifstream in(std::string(LUMACORD_SOURCE_DIR) + "/tests/platform/macos/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A tool runner that answers from a script and counts its runs.
class FakeTools : public ToolRunner {
 public:
  // The run is counted and its request kept before the outcome is chosen, so a failed start counts
  // too. There are two ways to fail: ok = false means the tool never started, while a nonzero
  // exitStatus comes back inside a successful Result.
  Result<ToolResult> run(const ToolRequest& req) override {
    ++runs;
    lastPath = req.path;
    lastArgs = req.args;
    if (!ok) return fail("cannot start");
    return ToolResult{exitStatus, output, output};
  }
  // HardwarePorts works on this same object, so a test can change the script between two get()
  // calls.
  std::atomic<int> runs = 0;
  bool ok = true;
  int exitStatus = 0;
  std::string output;
  std::string lastPath;
  std::vector<std::string> lastArgs;
};

TEST(HardwarePorts, ParsesRecordedOutput) {
  PortMap ports = parseHardwarePorts(recorded("listallhardwareports.txt"));
  // Device name to port name. The maps are compared whole, so an extra device fails the test just
  // as a missing one does.
  PortMap want = {
      {"en0", "Ethernet"},
      {"en1", "Display Ethernet"},  // a later line for the same device overwrites
      {"en3", "Bluetooth PAN"},
      {"en2", "Thunderbolt 1"},
      {"bridge0", "Thunderbolt Bridge"},
      {"en5", "iPhone USB"},
      {"en7", "USB 10/100/1000 LAN"},  // trailing blanks and CR trimmed on both lines
      {"en9", "Display Ethernet"},     // indented and lower-case port lines do not count
      {"en8", ""},                     // an empty port name still maps
  };
  EXPECT_EQ(ports, want);
}

TEST(HardwarePorts, OverlongLineEndsTheParse) {
  // The 70000-character line stops the parse instead of being skipped: en0 before it stays, en1
  // after it is lost. The exact length limit is not pinned here.
  std::string text = "Hardware Port: Wi-Fi\nDevice: en0\n" + std::string(70000, 'x') +
                     "\nHardware Port: Ethernet\nDevice: en1\n";
  EXPECT_EQ(parseHardwarePorts(text), (PortMap{{"en0", "Wi-Fi"}}));
}

TEST(HardwarePorts, CachedTwentySecondsKeptOnFailure) {
  FakeTools tools;
  ManualClock clock;
  HardwarePorts hw(tools, clock);
  tools.output = "Hardware Port: Wi-Fi\nDevice: en0\n";
  EXPECT_EQ(hw.get().at("en0"), "Wi-Fi");
  EXPECT_EQ(tools.lastPath, "/usr/sbin/networksetup");
  EXPECT_EQ(tools.lastArgs, std::vector<std::string>{"-listallhardwareports"});
  // At 19 seconds the map still comes from the cache; one second more makes it exactly 20, which
  // already counts as expired.
  clock.advance(19s);
  hw.get();
  EXPECT_EQ(tools.runs, 1);
  clock.advance(1s);
  tools.exitStatus = 1;  // the refresh fails: the old map stays
  EXPECT_EQ(hw.get().at("en0"), "Wi-Fi");
  EXPECT_EQ(tools.runs, 2);
  // The clock has not moved since the failed refresh, yet the next get() runs the tool again: a
  // failure keeps the old map but does not renew its age.
  tools.exitStatus = 0;
  tools.output = "Hardware Port: Ethernet\nDevice: en0\n";
  EXPECT_EQ(hw.get().at("en0"), "Ethernet");
  EXPECT_EQ(tools.runs, 3);
}

// An empty result is not cached, so two calls at the same clock time make two runs. With no older
// map to fall back on, a tool that cannot start also gives an empty map, not an error.
TEST(HardwarePorts, EmptyMapIsAskedForAgainEveryTime) {
  FakeTools tools;
  ManualClock clock;
  HardwarePorts hw(tools, clock);
  tools.output = "no ports here\n";
  EXPECT_TRUE(hw.get().empty());
  EXPECT_TRUE(hw.get().empty());
  EXPECT_EQ(tools.runs, 2);
  tools.ok = false;
  EXPECT_TRUE(hw.get().empty());
}

// The order of the label rules matters because a name can match several: "USB WLAN Stick" also
// contains "lan" and "usb". A name that matches none is its own label, and an empty one falls back
// to the interface name. The "Leitung" prefix seen in the scan tests is not added here.
TEST(Labels, Table) {
  struct Case {
    const char* port;
    const char* iface;
    const char* label;
  } cases[] = {
      {"Wi-Fi", "en0", "WLAN"},
      {"AirPort", "en1", "WLAN"},
      {"USB WLAN Stick", "en8", "WLAN"},  // row 1 before "lan"
      {"iPhone USB", "en5", "iPhone (USB)"},
      {"iPhone USB 2", "en6", "iPhone (USB)"},  // row 2 before "usb"
      {"Telefon", "en9", "iPhone (USB)"},
      {"iPad", "en5", "iPad (USB)"},
      {"Bluetooth PAN", "en3", "Bluetooth"},
      {"Ethernet", "en0", "LAN-Kabel"},
      {"Thunderbolt Ethernet Slot 1", "en4", "LAN-Kabel"},
      {"Thunderbolt 1", "en2", "LAN-Kabel"},
      {"USB 10/100/1000 LAN", "en7", "LAN-Kabel"},
      {"AX88179A", "en8", "AX88179A"},
      {"", "en7", "en7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(macPortLabel(c.port, c.iface), c.label);
  }
  // Upper and lower case are alike, and an iPad counts as a phone.
  EXPECT_TRUE(isPhonePort("iPhone USB"));
  EXPECT_TRUE(isPhonePort("IPAD"));
  EXPECT_FALSE(isPhonePort("Ethernet"));
}

TEST(Scan, DecisionTable) {
  // en7 and en11 are left out on purpose, to scan interfaces whose port is unknown.
  PortMap ports = {{"en0", "Wi-Fi"},      {"en1", "Wi-Fi"},
                   {"en2", "Wi-Fi"},      {"en3", "Ethernet"},
                   {"en5", "iPhone USB"}, {"en6", "Thunderbolt 1"},
                   {"en8", "USB LAN"},    {"en9", "iPad"},
                   {"en10", "Ethernet"},  {"bridge0", "Thunderbolt Bridge"}};
  std::vector<Interface> ifs = {
      iface("lo0", true, {"127.0.0.1/8", "::1/128"}, 1, true),
      iface("en0", true, {"fe80::1/64", "192.168.1.20/24"}, 4),
      iface("en1", true, {"10.0.0.5/8", "fd00::9/64", "2001:db8::5/64", "2001:db8::6/64"}, 5),
      iface("en2", true, {"10.0.1.5/8"}, 6),
      iface("en3", false, {"192.168.2.2/24"}, 7),
      iface("en5", false, {}, 8),
      iface("en6", true, {"169.254.10.1/16", "fe80::2/64", "fd00::5/64"}, 9),
      iface("en7", true, {"2001:db8::7/64"}, 10),
      iface("en8", true, {"172.20.10.2/28"}, 11),
      iface("en9", true, {"172.20.10.3/28"}, 12),
      iface("en10", true, {"::ffff:10.9.9.9/120"}, 13),
      iface("en11", true, {}, 14),
      iface("utun3", true, {"10.8.0.2/24"}, 20),
      iface("bridge0", true, {"192.168.3.1/24"}, 21),
      iface("awdl0", true, {"2001:db8::9/64"}, 22),
      iface("llw0", true, {"10.1.1.1/8"}, 23),
      iface("gif0", true, {"10.1.1.2/8"}, 24),
      iface("stf0", true, {"10.1.1.3/8"}, 25),
      iface("vmnet8", true, {"10.1.1.4/8"}, 26),
      iface("vboxnet0", true, {"10.1.1.5/8"}, 27),
      iface("ipsec0", true, {"10.1.1.6/8"}, 28),
      iface("feth0", true, {"10.1.1.7/8"}, 29),
      iface("lopsided0", true, {"10.1.1.8/8"}, 30),  // "lo" is a plain prefix test
  };
  ScanResult r = scanInterfaces(ifs, ports, macScanRules());

  // Labels that repeat are numbered from 2 in system order. The flag is true only for en7, which
  // has no IPv4 address; its IPv6 address then fills both address fields. en1 skips fd00::9 and
  // takes the first of its two global IPv6 addresses.
  std::vector<LinkInfo> wantLinks = {
      {"en0", "WLAN", "192.168.1.20", 4, false},
      {"en1", "WLAN 2", "10.0.0.5", 5, false, "2001:db8::5"},  // IPv6 beside IPv4
      {"en2", "WLAN 3", "10.0.1.5", 6, false},
      {"en7", "Leitung en7", "2001:db8::7", 10, true, "2001:db8::7"},
      {"en8", "iPhone (USB)", "172.20.10.2", 11, false},  // hotspot subnet relabel
      {"en9", "iPad (USB)", "172.20.10.3", 12, false},    // keeps iPad
      {"en10", "LAN-Kabel", "10.9.9.9", 13, false},       // IPv4-mapped counts as IPv4
  };
  EXPECT_EQ(r.links, wantLinks);

  // The name prefix outweighs the rest: bridge0 has a known port and a usable address and is still
  // internal.
  const char* kInternal = "intern (VPN, AirDrop, Internetfreigabe o. Ä.)";
  // A used interface carries its final label here, the others the reason for being left out. en3
  // and en5 are both down, but a phone port gets the hotspot hint instead of "ausgeschaltet".
  std::map<std::string, std::string> wantWhy = {
      {"lo0", kInternal},
      {"en0", "WLAN"},
      {"en1", "WLAN 2"},
      {"en2", "WLAN 3"},
      {"en3", "ausgeschaltet"},
      {"en5", "iPhone angesteckt, aber Hotspot nicht aktiv"},
      {"en6", "keine Internet-Adresse"},
      {"en7", "Leitung en7"},
      {"en8", "iPhone (USB)"},
      {"en9", "iPad (USB)"},
      {"en10", "LAN-Kabel"},
      {"en11", "keine Internet-Adresse"},
      {"utun3", kInternal},
      {"bridge0", kInternal},
      {"awdl0", kInternal},
      {"llw0", kInternal},
      {"gif0", kInternal},
      {"stf0", kInternal},
      {"vmnet8", kInternal},
      {"vboxnet0", kInternal},
      {"ipsec0", kInternal},
      {"feth0", kInternal},
      {"lopsided0", kInternal},
  };
  // The loop indexes diags by position in ifs, so a wrong size must stop the test first.
  ASSERT_EQ(r.diags.size(), ifs.size());
  for (size_t i = 0; i < ifs.size(); ++i) {
    SCOPED_TRACE(ifs[i].name);
    EXPECT_EQ(r.diags[i].name, ifs[i].name);  // system order
    EXPECT_EQ(r.diags[i].why, wantWhy[ifs[i].name]);
    // Whether an interface is used is read off the expected text. The hint for en5 names the
    // iPhone but lacks "(USB)", so it counts as unused.
    EXPECT_EQ(r.diags[i].used, r.diags[i].why == "WLAN" || r.diags[i].why.starts_with("WLAN ") ||
                                   r.diags[i].why.starts_with("Leitung") ||
                                   r.diags[i].why.find("(USB)") != std::string::npos ||
                                   r.diags[i].why == "LAN-Kabel");
  }
}

// The text is compared exactly, so key order matters too. Addresses lose their prefix length, the
// link-local one is still listed, an unknown port is "" and an empty address list becomes null.
TEST(Scan, DiagnosisJson) {
  ScanResult r = scanInterfaces(
      {iface("en0", true, {"fe80::1/64", "192.168.1.20/24"}), iface("en4", false, {})},
      {{"en0", "Wi-Fi"}}, macScanRules());
  auto text = lumacord::json::compactInOrder(
      nlohmann::ordered_json::array({toJson(r.diags[0]), toJson(r.diags[1])}));
  EXPECT_EQ(text, R"([{"name":"en0","port":"Wi-Fi","up":true,"running":true,)"
                  R"("addrs":["fe80::1","192.168.1.20"],"used":true,"why":"WLAN"},)"
                  R"({"name":"en4","port":"","up":false,"running":false,"addrs":null,"used":false,)"
                  R"("why":"ausgeschaltet"}])");
}

TEST(Scan, NoPortsKnownGivesLeitungNames) {
  ScanResult r = scanInterfaces(
      {iface("en0", true, {"192.168.1.20/24"}), iface("en5", true, {"172.20.10.4/28"})}, {},
      macScanRules());
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links[0].label, "Leitung en0");
  EXPECT_EQ(r.links[1].label, "iPhone (USB)");
}

}  // namespace
}  // namespace lumacord::platform
