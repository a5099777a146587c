/*
 * Asks the kernel over one netlink socket which interface carries internet traffic. For IPv4 and
 * then IPv6 it requests the route matching a public address; when that gives no usable hop, it
 * dumps the family's routes and takes the main table's best default. Both ways reduce kernel
 * messages to a RouteEntry through parseRoute, where interface 0 means unusable. The requests run
 * one after another and are told apart by sequence number. On other systems the query fails, and
 * LinuxRouteReader turns any failure into an empty name.
 */
#include "platform/linux/linux_route.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>
#endif

namespace lumacord::platform {

#ifdef __linux__
namespace {

// Addresses whose route is looked up: nothing is sent to them.
constexpr const char* kLookupV4 = "1.1.1.1";
constexpr const char* kLookupV6 = "2606:4700:4700::1111";
// Tested against a route's own flags and against each next hop's flags, which share the RTNH_F_
// bits.
constexpr unsigned kUnusable = RTNH_F_LINKDOWN | RTNH_F_DEAD;

// One route as the kernel described it: the first usable next hop's interface and the metric.
struct RouteEntry {
  int oif = 0;  // 0: no usable next hop
  // Stays 0 when the message carries no RTA_PRIORITY, so such a route ranks ahead of one with a
  // higher stated metric.
  std::uint32_t metric = 0;
  std::uint32_t table = 0;
  bool defaultRoute = false;  // destination prefix length 0
  bool unicast = false;
};

// Owns the descriptor and closes it once, hence no copies. After construction ok() must be asked
// before send or receive.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    // The kernel answers at once; the timeout only keeps a broken socket from hanging us.
    timeval tv{2, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  Status send(const void* msg, size_t len) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return fail(errnoError("netlink send", errno));
    }
    return {};
  }

  // Reads replies to sequence `seq` and hands each route message to `onRoute` until the
  // reply ends (one message, or NLMSG_DONE for a dump). A netlink error is returned as such.
  template <class F>
  Status receive(std::uint32_t seq, bool dump, F&& onRoute) {
    // One recv returns one datagram, and in a dump a datagram packs many route messages. What does
    // not fit the buffer is cut off, hence the generous size.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        // A signal is no failure, so the read is repeated; an expired timeout arrives as EAGAIN
        // and ends in the error below.
        if (errno == EINTR) continue;
        return fail(errnoError("netlink recv", errno));
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        // A late answer to an earlier request, for example one that timed out, may still be queued
        // on the shared socket.
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // Code 0 is an acknowledgement, not a failure. It ends the reply without onRoute having
          // run, so callers must check whether they got a route.
          if (e->error == 0) return {};
          // The kernel sends errno values negated: -101 becomes 101, ENETUNREACH.
          return fail(errnoError("netlink route", -e->error));
        }
        if (h->nlmsg_type == RTM_NEWROUTE) {
          onRoute(h);
          // A single lookup has no closing NLMSG_DONE; reading on would only wait for the timeout.
          if (!dump) return {};
        }
      }
    }
  }

 private:
  int fd_;
};

RouteEntry parseRoute(const nlmsghdr* h) {
  RouteEntry out;
  auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // The header field has 8 bits, so table numbers above 255 come only in RTA_TABLE, which
  // overwrites this value below.
  out.table = rtm->rtm_table;
  out.defaultRoute = rtm->rtm_dst_len == 0;
  out.unicast = rtm->rtm_type == RTN_UNICAST;
  int oif = 0;
  int firstUsableHop = 0;
  bool multipath = false;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_OIF:
        std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        break;
      case RTA_PRIORITY:
        std::memcpy(&out.metric, RTA_DATA(a), sizeof out.metric);
        break;
      case RTA_TABLE:
        std::memcpy(&out.table, RTA_DATA(a), sizeof out.table);
        break;
      case RTA_MULTIPATH: {
        multipath = true;
        int left = static_cast<int>(RTA_PAYLOAD(a));
        // A hop record must hold at least its header and end within the attribute. Otherwise a
        // length of 0 would never advance the loop, and one too large would read past the end.
        for (auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
             left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
             nh->rtnh_len <= left;
             left -= RTNH_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
          if (!(nh->rtnh_flags & kUnusable) && firstUsableHop == 0) {
            firstUsableHop = nh->rtnh_ifindex;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // A multipath route names its interfaces per hop. If all of them are down, oif stays 0 and the
  // route counts as unusable.
  if (multipath) {
    out.oif = firstUsableHop;
  } else if (!(rtm->rtm_flags & kUnusable)) {
    out.oif = oif;
  }
  return out;
}

// A request as it goes over the wire: header, route message, then room for attributes. The largest
// one used is an IPv6 destination, 4 + 16 = 20 bytes.
struct Request {
  nlmsghdr h;
  rtmsg r;
  std::array<char, 64> attrs;
};

// The route the kernel would take to `dst` (RTM_F_FIB_MATCH: the matching table entry with
// its flags, not a cached clone). nullopt: no route, or only an unusable one.
std::optional<RouteEntry> lookup(NetlinkSocket& nl, int family, const char* dst,
                                 std::uint32_t seq) {
  Request req{};
  unsigned char addr[16];
  if (::inet_pton(family, dst, addr) != 1) return std::nullopt;
  const size_t addrLen = family == AF_INET ? 4 : 16;
  req.r.rtm_family = static_cast<unsigned char>(family);
  req.r.rtm_dst_len = static_cast<unsigned char>(addrLen * 8);
  req.r.rtm_flags = RTM_F_FIB_MATCH;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = seq;
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  // The attribute starts at the aligned end of the fixed part, 16 + 12 = 28 bytes, which is where
  // attrs begins.
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
  a->rta_type = RTA_DST;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(addrLen));
  std::memcpy(RTA_DATA(a), addr, addrLen);
  // The total must include the attribute, or the kernel would not see the destination: 28 + 8 = 36
  // bytes for IPv4, 28 + 20 = 48 for IPv6.
  req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
  if (!nl.send(&req, req.h.nlmsg_len)) return std::nullopt;
  std::optional<RouteEntry> out;
  auto st = nl.receive(seq, false, [&](const nlmsghdr* h) { out = parseRoute(h); });
  if (!st || !out || out->oif == 0) return std::nullopt;
  return out;
}

// The main table's usable default route with the lowest metric.
std::optional<RouteEntry> bestMainDefault(NetlinkSocket& nl, int family, std::uint32_t seq) {
  Request req{};
  req.r.rtm_family = static_cast<unsigned char>(family);
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  if (!nl.send(&req, req.h.nlmsg_len)) return std::nullopt;
  std::optional<RouteEntry> best;
  auto st = nl.receive(seq, true, [&](const nlmsghdr* h) {
    RouteEntry e = parseRoute(h);
    if (!e.defaultRoute || !e.unicast || e.table != RT_TABLE_MAIN || e.oif == 0) return;
    // The strict comparison keeps the first of equal metrics: of 600, 100, 100 the second route
    // wins.
    if (!best || e.metric < best->metric) best = e;
  });
  // After a broken dump the best so far is dropped, since an unread route could have a lower
  // metric.
  if (!st) return std::nullopt;
  return best;
}

}  // namespace

Result<std::string> defaultRouteIface() {
  NetlinkSocket nl;
  if (!nl.ok()) return fail(errnoError("netlink socket", errno));
  std::uint32_t seq = 1;
  const std::array<std::pair<int, const char*>, 2> families{
      {{AF_INET, kLookupV4}, {AF_INET6, kLookupV6}}};
  for (const auto& [family, dst] : families) {
    auto route = lookup(nl, family, dst, seq++);
    if (!route) route = bestMainDefault(nl, family, seq++);
    if (!route) continue;
    char name[IF_NAMESIZE] = {};
    // An interface can vanish between the route query and this call; then the next family is
    // tried.
    if (::if_indextoname(static_cast<unsigned>(route->oif), name) != nullptr) return name;
  }
  return fail("Keine Standardroute.");
}

#else

Result<std::string> defaultRouteIface() {
  return fail(ErrorKind::kUnsupported, "Routenabfrage per netlink gibt es nur unter Linux.");
}

#endif

std::string LinuxRouteReader::defaultIface() {
  auto name = defaultRouteIface();
  return name ? *name : std::string();
}

}  // namespace lumacord::platform
