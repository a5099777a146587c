/*
 * Takes the kernel's own counters for a TCP socket on Linux and works out the header bytes per
 * segment, so that a caller can estimate the load on the link; other systems give nullopt.
 */
#include "platform/tcp_carried.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#if defined(__linux__)
#include <linux/tcp.h>
#endif

namespace lumacord::platform {

namespace {
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kTcpHeader = 20;
constexpr std::uint32_t kTimestampOption = 12;  // the option padded to a multiple of 4
}  // namespace

#if defined(__linux__)
std::optional<TcpCarried> tcpCarried(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Older kernels fill less of the structure: without tcpi_bytes_sent the counts are partial.
  if (len < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return std::nullopt;
  // The socket's own address tells the IP version; sockaddr_storage has room for either family.
  sockaddr_storage local{};
  socklen_t alen = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &alen) != 0) return std::nullopt;
  const std::uint32_t ip = local.ss_family == AF_INET6 ? 40 : 20;
  // Timestamps add 12 bytes to each segment's TCP header. IPv4 with timestamps gives 20 + 32 + 14
  // = 66 header bytes, IPv6 without them 40 + 20 + 14 = 74.
  const std::uint32_t tcp =
      kTcpHeader + ((info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0 ? kTimestampOption : 0);
  return TcpCarried{info.tcpi_bytes_sent, info.tcpi_bytes_received, info.tcpi_segs_out,
                    info.tcpi_segs_in, ip + tcp + kEthernetHeader};
}
#else
std::optional<TcpCarried> tcpCarried(int) { return std::nullopt; }
#endif

}  // namespace lumacord::platform
