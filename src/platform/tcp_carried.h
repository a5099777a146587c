// What the system counted of one TCP connection: the bytes and segments its socket carried,
// retransmissions and bare acknowledgements included.
#pragma once

#include <cstdint>
#include <optional>

namespace lumacord::platform {

struct TcpCarried {
  std::uint64_t bytesSent = 0;      // payload, retransmissions included
  std::uint64_t bytesReceived = 0;  // payload, each byte once
  std::uint32_t segsOut = 0;        // segments, SYN, FIN and bare acknowledgements included
  std::uint32_t segsIn = 0;         // (both wrap around)
  // Bytes each segment takes on a link beside its payload: the IP header (20 or 40), the TCP
  // header with the options the connection uses, and the 14 of an Ethernet frame (Wi-Fi, LAN
  // and tethered phones all appear to the system as Ethernet).
  std::uint32_t headerBytes = 0;
};

// The counts of connected TCP socket fd; nullopt where the system does not give them (Linux
// before 4.19, macOS: the caller then counts what its socket calls moved).
std::optional<TcpCarried> tcpCarried(int fd);

}  // namespace lumacord::platform
