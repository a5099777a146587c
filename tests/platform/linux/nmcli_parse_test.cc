/*
 * Checks the parsers for nmcli's terse text output and the plan that gives one device the lowest
 * default-route metric. Literal strings pin the splitting and skipping rules, and a recorded
 * output feeds the metric parser. That parser's rows, a device with an optional IPv4 and IPv6
 * metric, are also the input of planMetrics; they are built by hand there, so planning is checked
 * apart from parsing.
 */
#include "platform/linux/nmcli_parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/nm_repair.h"

namespace lumacord::platform {
namespace {

// A file that cannot be opened gives an empty string, not an error, so it shows up as a mismatch
// in a comparing test.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LUMACORD_SOURCE_DIR) + "/tests/platform/linux/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NmcliTerse, SplitsAtUnescapedColonsOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"eth0:ethernet:connected:Wired", {"eth0", "ethernet", "connected", "Wired"}},
      {R"(usb0:ethernet:connected:Phone\: USB\\1)",
       {"usb0", "ethernet", "connected", R"(Phone: USB\1)"}},
      {R"(a\\:b)", {R"(a\)", "b"}},  // an escaped backslash, then a separator
      {R"(a\\\:b)", {R"(a\:b)"}},    // an escaped backslash, then an escaped colon
      {"wlan0:wifi:disconnected:", {"wlan0", "wifi", "disconnected", ""}},
      {"::", {"", "", ""}},
      {"", {""}},
      {R"(x\n)", {R"(x\n)"}},                   // other escapes are not nmcli's: kept
      {"end\\", {"end\\"}},                     // a lone backslash at the end is kept
      {"a:b\r", {"a", "b"}},                    // a carriage return ends the line
      {"Caf\xc3\xa9:x", {"Caf\xc3\xa9", "x"}},  // UTF-8 passes through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitTerseLine(c.line), c.want);
  }
}

// A row needs four fields: "short:row" has two and the blank line one, so both are dropped. The
// wlan0 row stays because its final colon opens an empty fourth field.
TEST(NmcliTerse, DeviceRows) {
  std::string out =
      "usb0:ethernet:connected:Phone\\: USB\n"
      "eth1:ethernet:connected (externally):eth1\n"
      "short:row\n"
      "wlan0:wifi:unavailable:\n"
      "\n";
  EXPECT_EQ(parseNmDevices(out),
            (std::vector<NmDevice>{{"usb0", "ethernet", "connected", "Phone: USB"},
                                   {"eth1", "ethernet", "connected (externally)", "eth1"},
                                   {"wlan0", "wifi", "unavailable", ""}}));
}

// The MAC address has bare colons of its own; splitTerseLine would cut that line into seven
// pieces. A line without a colon is dropped, a key with an empty value is kept.
TEST(NmcliTerse, FieldsSplitAtTheFirstColon) {
  auto f = parseNmFields("GENERAL.HWADDR:BA:60:8C:E7:53:17\n\nGENERAL.CONNECTION:\nnoise\n");
  EXPECT_EQ(f, (std::vector<std::pair<std::string, std::string>>{
                   {"GENERAL.HWADDR", "BA:60:8C:E7:53:17"}, {"GENERAL.CONNECTION", ""}}));
}

TEST(NmcliTerse, DefaultRouteMetricsPerDevice) {
  EXPECT_EQ(parseNmDefaultMetrics(fixture("nmcli_device_show_routes.txt")),
            (std::vector<NmDefaultMetrics>{
                {"usb0", 100u, 100u},
                {"eth1", 100u, std::nullopt},  // the lowest of two; fe80::/64 is no default
                {"lo", std::nullopt, std::nullopt},
                {"wlan0", 600u, 600u}}));
  // Routes before any device line, and unreadable metrics, are skipped.
  EXPECT_EQ(parseNmDefaultMetrics("IP4.ROUTE[1]:dst = 0.0.0.0/0, nh = 1.1.1.1, mt = 5\n"
                                  "GENERAL.DEVICE:x\n"
                                  "IP4.ROUTE[1]:dst = 0.0.0.0/0, nh = 1.1.1.1, mt = -3\n"
                                  "IP4.ROUTE[2]:dst = 0.0.0.0/0, nh = 1.1.1.1\n"
                                  "IP6.ROUTE[1]:dst = ::/0, nh = ::, mt = 4294967295\n"),
            (std::vector<NmDefaultMetrics>{{"x", std::nullopt, 4294967295u}}));
}

// No result is compared, only that the calls return. Cuts fall inside numbers, keys and the
// escapes of the appended row.
TEST(NmcliTerse, EveryTruncationParses) {
  std::string text = fixture("nmcli_device_show_routes.txt") + "usb0:eth\\:er\\\\net:x:y\n";
  for (size_t n = 0; n <= text.size(); ++n) {
    // The view shares text's bytes, so no terminator marks the cut.
    auto cut = std::string_view(text).substr(0, n);
    (void)parseNmDefaultMetrics(cut);
    (void)parseNmDevices(cut);
    (void)splitTerseLine(cut);
  }
}

// Each family is planned alone: unless the primary is already lower, it gets the others' lowest
// minus one, so 100 and 600 give 99. Nothing fits below 0, so there the primary takes 0 and the
// devices at 0 must move; eth1 at IPv6 metric 5 need not.
TEST(MetricPlan, PrimaryBecomesTheLowest) {
  using M = std::vector<NmDefaultMetrics>;
  struct Case {
    const char* name;
    M all;
    // In order: the primary's IPv4 and IPv6 metric, then the devices to raise for IPv4 and for
    // IPv6.
    MetricPlan want;
  };
  const Case cases[] = {
      {"one below the others' lowest",
       M{{"eth1", 100u, 100u}, {"usb0", 100u, 100u}, {"wlan0", 600u, 600u}},
       {99u, 99u, {}, {}}},
      {"own metric lower already: kept",
       M{{"usb0", 50u, std::nullopt}, {"eth1", 100u, 100u}},
       {50u, 99u, {}, {}}},
      {"no other default route of a family: that family untouched",
       M{{"usb0", 700u, 700u}, {"eth1", 100u, std::nullopt}},
       {99u, std::nullopt, {}, {}}},
      {"primary without a route of its own",
       M{{"usb0", std::nullopt, std::nullopt}, {"eth1", 100u, 20u}},
       {99u, 19u, {}, {}}},
      {"others at 0 move to 1",
       M{{"usb0", 100u, 100u}, {"eth1", 0u, 5u}, {"eth2", 0u, 0u}},
       {0u, 0u, {"eth1", "eth2"}, {"eth2"}}},
      {"nothing to beat", M{{"usb0", 100u, 100u}, {"lo", std::nullopt, std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planMetrics(c.all, "usb0"), c.want);
  }
}

}  // namespace
}  // namespace lumacord::platform
