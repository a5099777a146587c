/*
 * Runs tables of text through address parsing and through the joining and splitting of host and
 * port. The first test parses each address, compares its class flags and ends with text that must
 * not parse. The second checks joined strings, then takes a separate table of strings apart.
 */
#include "util/ip.h"

#include <gtest/gtest.h>

namespace lumacord {
namespace {

TEST(IpAddr, ParseAndClassify) {
  struct Case {
    const char* text;
    bool v4, mapped, loopback, linkLocal, uniqueLocal;
  } cases[] = {
      {"192.168.1.20", true, false, false, false, false},
      {"127.0.0.1", true, false, true, false, false},
      {"169.254.3.4", true, false, false, true, false},
      {"::1", false, false, true, false, false},
      {"fe80::1", false, false, false, true, false},
      {"fd12:3456::1", false, false, false, false, true},
      {"fc00::1", false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false},
      {"::ffff:172.20.10.2", false, true, false, false, false},
      {"::ffff:127.0.0.1", false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddr::parse(c.text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->isV4(), c.v4);
    EXPECT_EQ(ip->isV4Mapped(), c.mapped);
    EXPECT_EQ(ip->isLoopback(), c.loopback);
    EXPECT_EQ(ip->isLinkLocal(), c.linkLocal);
    EXPECT_EQ(ip->isUniqueLocal(), c.uniqueLocal);
  }
  EXPECT_EQ(IpAddr::parse("::ffff:172.20.10.2")->unmapped().toString(), "172.20.10.2");
  EXPECT_FALSE(IpAddr::parse("1.2.3"));
  // Brackets belong to the host and port form: splitHostPort accepts and strips them, a bare
  // address may not have them.
  EXPECT_FALSE(IpAddr::parse("[::1]"));
  EXPECT_FALSE(IpAddr::parse("example.org"));
}

TEST(HostPort, JoinAndSplit) {
  EXPECT_EQ(joinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("example.org", 443), "example.org:443");
  EXPECT_EQ(joinHostPort("1.2.3.4", 80), "1.2.3.4:80");

  // Port 0 and an empty host are accepted, 65536 is one past the range, and ::1:443 is refused
  // because an IPv6 host needs brackets.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {"[::1]:443", true, "::1", 443},
      {"example.org:0", true, "example.org", 0},
      {":80", true, "", 80},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:8x", false, "", 0},
      {"::1:443", false, "", 0},
      {"[::1]443", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    // A rejected row has no value to dereference; its host and port are filler.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace lumacord
