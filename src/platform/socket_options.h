// Socket options whose form differs between macOS and Linux.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace lumacord::platform {

// Binds socket fd to one network interface so that its traffic leaves through it whatever
// the routing table says. macOS: IP_BOUND_IF (level IPPROTO_IP, option 25), or for an IPv6
// socket IPV6_BOUND_IF (level IPPROTO_IPV6, option 125), with the interface index as a C int.
// Linux: SO_BINDTODEVICE with the interface name (needs CAP_NET_RAW).
// Errors carry the option call's errno text.
[[nodiscard]] Status bindToInterface(int fd, bool ipv6Socket, std::string_view ifName,
                                     unsigned ifIndex);

// Turns TCP keep-alive on with `period` as idle time and probe interval; a zero or negative
// period turns it off.
[[nodiscard]] Status setKeepAlive(int fd, std::chrono::seconds period);

// Stops writes to a closed peer from raising SIGPIPE where the system offers a socket option
// for it (macOS). Linux callers pass sendFlags() to send() instead.
void noSigpipe(int fd);
int sendFlags();

}  // namespace lumacord::platform

namespace lumacord::platform {

// A new non-blocking, close-on-exec socket (SIGPIPE suppressed where an option exists).
[[nodiscard]] Result<int> newSocket(int family, int type);
// Accepts one connection as a non-blocking, close-on-exec socket. Failures such as too many
// open files are returned as errors; "nothing to accept now" (EAGAIN, EINTR, an aborted
// connection) is returned with kind kTimeout.
[[nodiscard]] Result<int> acceptSocket(int listenFd);

}  // namespace lumacord::platform

namespace lumacord::platform {
// A non-blocking, close-on-exec pipe (read end, write end).
[[nodiscard]] Result<std::pair<int, int>> newPipe();
}  // namespace lumacord::platform
