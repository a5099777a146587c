// What the session reports of each tunnel for statistics: the one mux type the core's links
// and statistics read, kept apart so that they need not include the tunnel's I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumacord::mux {

using Nanos = std::chrono::nanoseconds;

// Snapshot of one tunnel for statistics.
struct TunnelStat {
  std::string Name;
  Nanos RTT{0};                 // smoothed round trip
  Nanos MinRTT{0};              // smallest round trip of the last 25 s
  double Rate = 0;              // bytes per second, frame headers included
  std::uint64_t TxPayload = 0;  // data payload bytes sent, retransmissions included
  std::uint64_t RxPayload = 0;  // data payload bytes received, duplicates included
  std::uint64_t Inflight = 0;   // sent and not acknowledged
  bool Stalled = false;         // declared stalled, or pongs missing for more than 2.5 s
  int Stalls = 0;
  // Copies of quick frames sent on this tunnel (payload; in TxPayload too), and payload
  // received that the stream had already (copies and needless retransmissions).
  std::uint64_t DupTxPayload = 0;
  std::uint64_t DupRxPayload = 0;
  bool Stuttering = false;  // its link stuttered lately: its quick frames go twice
};

}  // namespace lumacord::mux
