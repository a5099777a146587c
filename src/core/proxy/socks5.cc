/*
 * Takes a SOCKS5 client from its greeting to a "host:port" target and passes the connection on to
 * route choice. Reads go through the one buffered reader, which may hold more than was asked for,
 * while replies are written straight to the connection. The steps must keep the protocol's order,
 * since each read starts where the last one stopped. On failure serveSocks closes the connection;
 * on success ownership moves to the route function.
 */
#include "core/proxy/socks5.h"

#include <array>

#include "core/proxy/pref_conn.h"
#include "util/ip.h"

namespace lumacord::core {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIpv6 = 4;

constexpr std::array<std::uint8_t, 2> kNoAuth = {5, 0};
// Version, reply code, reserved, address type IPv4, bound address 0.0.0.0, port 0.
constexpr std::array<std::uint8_t, 10> kReplySuccess = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kReplyCommandNotSupported = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

// The reader must stand just behind the address type byte and is left at the port. A name carries
// its own length in one byte, so it has at most 255 characters.
Result<std::string> readHost(net::BufferedReader& br, std::uint8_t atyp) {
  switch (atyp) {
    case kAtypIpv4: {
      std::array<std::uint8_t, 4> a;
      if (auto st = br.readFull(a); !st) return fail(st.error());
      return IpAddr::v4(a).toString();
    }
    case kAtypDomain: {
      std::uint8_t len = 0;
      if (auto st = br.readFull({&len, 1}); !st) return fail(st.error());
      std::string name(len, '\0');
      if (auto st = br.readFull({reinterpret_cast<std::uint8_t*>(name.data()), len}); !st) {
        return fail(st.error());
      }
      return name;
    }
    case kAtypIpv6: {
      std::array<std::uint8_t, 16> a;
      if (auto st = br.readFull(a); !st) return fail(st.error());
      // An IPv4-mapped address is written as the IPv4 address it carries.
      return IpAddr::v6(a).unmapped().toString();
    }
    default:
      return fail("socks: unsupported address type");
  }
}

}  // namespace

Result<std::string> socksHandshake(net::Conn& conn, net::BufferedReader& br) {
  std::array<std::uint8_t, 2> greeting;
  if (auto st = br.readFull(greeting); !st) return fail(st.error());
  if (greeting[0] != kVersion) return fail("socks: wrong version");
  std::array<std::uint8_t, 255> methods;  // offered methods: not examined
  // The second greeting byte is the count of methods, at most 255, so the array always holds them.
  // They must be consumed although unused: after 5, 2 two more bytes follow, which would otherwise
  // be taken for the start of the request.
  if (auto st = br.readFull(std::span(methods).first(greeting[1])); !st) return fail(st.error());
  if (auto st = conn.write(kNoAuth); !st) return fail(st.error());

  std::array<std::uint8_t, 4> request;  // VER CMD RSV ATYP
  if (auto st = br.readFull(request); !st) return fail(st.error());
  if (request[0] != kVersion) return fail("socks: wrong version");
  if (request[1] != kCmdConnect) {
    (void)conn.write(kReplyCommandNotSupported);
    return fail("socks: command not supported");
  }
  auto host = readHost(br, request[3]);
  if (!host) return fail(host.error());
  std::array<std::uint8_t, 2> port;
  if (auto st = br.readFull(port); !st) return fail(st.error());

  // A deadline meant for the handshake would otherwise go on to cut a carried connection that is
  // merely quiet.
  conn.setReadDeadline(net::kNoDeadline);
  // Success is reported before the target is reached; if route choice cannot reach it,
  // the client sees its connection closed.
  if (auto st = conn.write(kReplySuccess); !st) return fail(st.error());
  // The port arrives high byte first: 1 and 187 give 1 * 256 + 187 = 443.
  return joinHostPort(*host, port[0] << 8 | port[1]);
}

void serveSocks(std::unique_ptr<net::Conn> conn, net::BufferedReader& br, const RouteFn& route) {
  auto target = socksHandshake(*conn, br);
  if (!target) {
    conn->close();
    return;
  }
  // Bytes the client sent right behind its request may already sit in br; without the prefix they
  // would never reach the target.
  route(*target, withPrefix(std::move(conn), br.takeBuffered()));
}

}  // namespace lumacord::core
