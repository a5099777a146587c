// TCP connections, dialling and listening.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct sockaddr;

#include "net/byte_tally.h"
#include "net/conn.h"
#include "net/socket.h"
#include "util/ip.h"
#include "util/slot_budget.h"

namespace lumacord::net {

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected, non-blocking socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;

  Result<size_t> read(std::span<std::uint8_t> buf) override;
  Status write(std::span<const std::uint8_t> data) override;
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override { return sock_.shutdownWrite(); }
  void close() override;
  void setReadDeadline(Deadline d) override { deadlines_.setRead(d); }
  void setWriteDeadline(Deadline d) override { deadlines_.setWrite(d); }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

  // For layers that drive the socket themselves (TLS).
  SocketHandle& socket() { return sock_; }
  const DeadlinePair& deadlines() const { return deadlines_; }

  // Counts what this connection's link carries for it into `tally` (null: not counted;
  // SocketMeter says how). Set before the connection is used; layers that drive the socket
  // themselves report what their calls moved (countMoved).
  void setTally(std::shared_ptr<ByteTally> tally);
  ByteTally* tally() const { return meter_.tally(); }
  void countMoved(std::uint64_t rx, std::uint64_t tx);

 private:
  SocketMeter meter_;
  SocketHandle sock_;
  DeadlinePair deadlines_;
  std::string local_, remote_;
};

enum class Network { kTcp, kTcp4, kTcp6 };

// Called once per socket attempt, after the socket is made and before it connects, with the
// attempt's network ("tcp4" or "tcp6") and the descriptor. An error aborts that attempt and
// is returned by the dial.
using SocketHook = std::function<Status(std::string_view network, int fd)>;

struct DialOptions {
  Network network = Network::kTcp;
  // Covers name resolution and every connect attempt together; zero means no limit of ours.
  // A name lookup may outlast it when waitForLookup is set.
  std::chrono::milliseconds timeout{0};
  // Name lookups (getaddrinfo cannot be interrupted). Set: the lookup runs on the dialling
  // thread and the dial waits until it returns, even past the timeout, so that nothing of
  // the dial outlives it; the resolver's own timeouts bound it (boundLookupTime). Unset:
  // with a timeout, it runs in a task of its own that the dial stops waiting for at the
  // timeout.
  bool waitForLookup = false;
  // Lookups in flight, each counted from before getaddrinfo is called until it has returned
  // (in the lookup's own task when the dial stopped waiting). A dial that finds it full fails
  // at once. Null: not counted. Addresses given as literals take no lookup.
  std::shared_ptr<SlotBudget> lookups;
  // TCP keep-alive period; zero or negative turns keep-alive off.
  std::chrono::seconds keepAlive{15};
  SocketHook control;
  // Called with every address the host resolves to, before any connect; only addresses it
  // accepts are connected to (the very ones checked: nothing is resolved again). When it
  // refuses all, the dial fails with its first error, kind unchanged. Null: all accepted.
  std::function<Status(const IpAddr&)> checkAddress;
  // Where the connection counts its socket's bytes (TcpConn::setTally); null: not counted.
  std::shared_ptr<ByteTally> tally;
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals). Host names are resolved; the
// addresses are tried in order until one connects. TCP_NODELAY is set on the result.
[[nodiscard]] Result<std::unique_ptr<TcpConn>> dialTcp(std::string_view address,
                                                       const DialOptions& opts = {});

class Listener {
 public:
  // Listens on "ip:port" or "[v6]:port" (port 0 picks a free port), or on ":port": every
  // address of both families through one IPv6 socket that takes IPv4 too (IPv4 peers show
  // as plain IPv4 addresses), or of IPv4 only on a host without IPv6.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> listen(std::string_view address);
  ~Listener();

  // Blocks until a connection arrives. kClosed after close(); other failures (too many open
  // files, ...) are returned and the listener stays usable.
  [[nodiscard]] Result<std::unique_ptr<TcpConn>> accept();
  // Wakes a blocked accept(); idempotent, any thread.
  void close();

  std::string address() const { return address_; }
  std::uint16_t port() const { return port_; }

 private:
  Listener(int fd, int wakeR, int wakeW, std::string address, std::uint16_t port);
  SocketHandle sock_;
  int wakeR_, wakeW_;  // self-pipe that close() writes to wake accept()
  std::string address_;
  std::uint16_t port_;
};

// Makes the system resolver give up a name after `timeout` per query and `attempts` tries per
// server (appended to RES_OPTIONS, so that these win over the same options set there). Only
// before the process starts any thread: it changes the environment.
void boundLookupTime(std::chrono::seconds timeout, int attempts);

// Text of a socket address as "ip:port" ("[v6]:port").
std::string sockaddrText(const ::sockaddr* sa);

}  // namespace lumacord::net
