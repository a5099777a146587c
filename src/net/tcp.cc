/*
 * Dials, accepts and carries TCP connections, trying each socket call first and waiting in poll()
 * only when it would block. dialTcp resolves a name, drops refused addresses and connects to the
 * rest in turn, all against one deadline; Listener binds a socket and hands out the connections
 * that arrive. Reads, writes and accepts hold a SocketHandle::Use throughout, so a close() from
 * another thread ends them before the descriptor goes. TcpConn reports moved bytes to its meter as
 * it goes and has it look a last time before closing.
 */
#include "net/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/socket_options.h"
#include "util/ip.h"
#include "util/task.h"

namespace lumacord::net {
namespace {

std::string endpointText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Small writes go out at once instead of waiting for earlier data to be acknowledged. The result
// is ignored: the connection works without the option.
void setNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct Candidate {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// Blocks for as long as getaddrinfo does. The candidates keep its order, which is the order in
// which dialTcp tries them.
Result<std::vector<Candidate>> resolveNow(const HostPort& hp, Network net) {
  std::vector<Candidate> out;
  auto allowed = [&](int fam) {
    return net == Network::kTcp || (net == Network::kTcp4 && fam == AF_INET) ||
           (net == Network::kTcp6 && fam == AF_INET6);
  };
  // getaddrinfo would read a name only up to a NUL byte and so reach another host.
  if (hp.host.find('\0') != std::string::npos) return fail("lookup: invalid host name");
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = net == Network::kTcp4 ? AF_INET : net == Network::kTcp6 ? AF_INET6 : AF_UNSPEC;
  // An IP literal is only parsed, so no name server is asked.
  if (IpAddr::parse(hp.host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp.port);
  // A null host without AI_PASSIVE gives the loopback addresses.
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return fail("lookup " + hp.host + ": " + gai_strerror(rc));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the copy below inside Candidate::addr.
    if (!allowed(ai->ai_family) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Candidate c;
    std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
    c.len = static_cast<socklen_t>(ai->ai_addrlen);
    c.family = ai->ai_family;
    out.push_back(c);
  }
  freeaddrinfo(res);
  if (out.empty()) return fail("lookup " + hp.host + ": no suitable address");
  return out;
}

// A lookup slot taken; given back by release() or when it goes.
class LookupSlot {
 public:
  // Takes over a slot that the caller has already taken from the budget. A null budget means that
  // lookups are not limited.
  explicit LookupSlot(std::shared_ptr<SlotBudget> b) : budget_(std::move(b)) {}
  LookupSlot(const LookupSlot&) = delete;
  LookupSlot& operator=(const LookupSlot&) = delete;
  ~LookupSlot() { release(); }
  void release() {
    if (budget_) budget_->give();
    // Forgetting the budget makes a second release() do nothing, so the destructor does not give
    // the slot back again after the lookup task has.
    budget_ = nullptr;
  }

 private:
  std::shared_ptr<SlotBudget> budget_;  // null: none held
};

// resolveNow within the deadline, unless the dial waits for its lookup (DialOptions). A name
// otherwise runs in a task of its own that the dial stops waiting for at the deadline; a late
// answer is dropped. The lookup's slot goes back once getaddrinfo has returned.
Result<std::vector<Candidate>> resolve(const HostPort& hp, const DialOptions& opts,
                                       Deadline deadline) {
  const Network net = opts.network;
  // A literal needs no lookup, so it uses neither a slot nor a task and cannot be turned away by a
  // full budget.
  if (IpAddr::parse(hp.host)) return resolveNow(hp, net);
  if (opts.lookups && !opts.lookups->take()) {
    return fail("lookup: " + std::to_string(opts.lookups->limit()) + " lookups under way");
  }
  // Shared with the task, which may outlive this call. With a 5 s deadline and a lookup of 30 s,
  // the dial fails after 5 s but the slot stays taken for the full 30. If no task starts, dropping
  // the last reference gives it back.
  auto slot = std::make_shared<LookupSlot>(opts.lookups);
  if (deadline == kNoDeadline || opts.waitForLookup) return resolveNow(hp, net);
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<std::vector<Candidate>>> result;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  // Everything is captured by value: after a timeout the task goes on while the caller's hp and
  // opts may be gone.
  if (!tryStartTask("lookup", [shared, hp, net, slot] {
        auto r = resolveNow(hp, net);
        // Given back before the result is published, so a dial that wakes up with the answer no
        // longer counts against the limit.
        slot->release();
        std::lock_guard lock(shared->mu);
        shared->result = std::move(r);
        shared->done.notify_all();
      })) {
    return fail("lookup " + hp.host + ": no thread free");
  }
  std::unique_lock lock(shared->mu);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wake-ups.
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); })) {
    return fail(ErrorKind::kTimeout, "lookup " + hp.host + ": timed out");
  }
  return std::move(*shared->result);
}

// On success the caller owns the returned descriptor; after a failure it has been closed here.
Result<int> connectOne(const Candidate& c, const DialOptions& opts, Deadline deadline) {
  auto fd = platform::newSocket(c.family, SOCK_STREAM);
  if (!fd) return fd;
  auto closeOnError = [&](Error e) -> Result<int> {
    ::close(*fd);
    return fail(std::move(e));
  };
  // Runs before connect(), so that options which must be in place for the handshake take effect.
  if (opts.control) {
    auto st = opts.control(c.family == AF_INET6 ? "tcp6" : "tcp4", *fd);
    if (!st) return closeOnError(st.error());
  }
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0) {
    // EINPROGRESS means that the attempt goes on in the background; other errors are final for
    // this address.
    if (errno != EINPROGRESS) return closeOnError(errnoError("connect", errno));
    auto st = waitReady(*fd, POLLOUT, deadline, "connect");
    if (!st) return closeOnError(st.error());
    // Readiness for writing only says that the attempt has ended. SO_ERROR tells how: 0 for a
    // connection, otherwise the errno, such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(*fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return closeOnError(errnoError("connect", soerr));
  }
  setNoDelay(*fd);
  if (auto st = platform::setKeepAlive(*fd, opts.keepAlive); !st) return closeOnError(st.error());
  return fd;
}

}  // namespace

std::string sockaddrText(const sockaddr* sa) {
  auto ip = IpAddr::fromSockaddr(sa);
  if (!ip) return {};
  // A socket that takes both families sees IPv4 peers as ::ffff:a.b.c.d: shown as IPv4.
  ip = ip->unmapped();
  // The port is read by the family of the socket address, not of ip: after unmapped() ip can be
  // IPv4 while sa is still a sockaddr_in6.
  int port = 0;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    port = ntohs(in.sin_port);
  } else {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    port = ntohs(in6.sin6_port);
  }
  return joinHostPort(ip->toString(), port);
}

// Both addresses are read once, while fd is certainly open. One that the system cannot give stays
// empty.
TcpConn::TcpConn(int fd)
    : sock_(fd), local_(endpointText(fd, false)), remote_(endpointText(fd, true)) {}

TcpConn::~TcpConn() { close(); }

void TcpConn::close() {
  // The meter needs an open descriptor, so it looks first. The use ends with this statement, which
  // lets sock_.close() release the descriptor at once when no other call is inside. On a repeated
  // close() the use is empty and the meter is left alone.
  if (auto use = sock_.use()) meter_.last(use.fd());
  sock_.close();
}

void TcpConn::setTally(std::shared_ptr<ByteTally> tally) {
  auto use = sock_.use();
  meter_.start(std::move(tally), use.fd());
}

void TcpConn::countMoved(std::uint64_t rx, std::uint64_t tx) {
  if (auto use = sock_.use()) meter_.moved(use.fd(), rx, tx);
}

Result<size_t> TcpConn::read(std::span<std::uint8_t> buf) {
  auto use = sock_.use();
  if (!use) return fail(closedError());
  if (buf.empty()) return 0;
  for (;;) {
    // Checked before recv, so a deadline in the past fails the read even when data is waiting. It
    // is loaded again in each round, but a wait already under way in waitReady keeps the old one.
    Deadline d = deadlines_.read();
    if (d != kNoDeadline && d <= std::chrono::steady_clock::now()) {
      return fail(timeoutError("read"));
    }
    ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), 0);
    // close() shuts the socket down, which can make recv return 0. Without this check, that would
    // pass for the peer's end of stream.
    if (sock_.closed()) return fail(closedError());
    if (n >= 0) {
      if (n > 0) meter_.moved(use.fd(), static_cast<std::uint64_t>(n), 0);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoError("read", errno));
    if (auto st = waitReady(use.fd(), POLLIN, d, "read"); !st) return fail(st.error());
  }
}

Status TcpConn::write(std::span<const std::uint8_t> data) {
  auto use = sock_.use();
  if (!use) return fail(closedError());
  while (!data.empty()) {
    Deadline d = deadlines_.write();
    if (d != kNoDeadline && d <= std::chrono::steady_clock::now()) {
      return fail(timeoutError("write"));
    }
    ssize_t n = ::send(use.fd(), data.data(), data.size(), platform::sendFlags());
    if (sock_.closed()) return fail(closedError());
    if (n > 0) {
      meter_.moved(use.fd(), 0, static_cast<std::uint64_t>(n));
      // The socket may accept only a part: of 10000 bytes it takes 4000, say, and the next round
      // sends the other 6000. The deadline is an absolute time, so partial progress does not
      // extend it.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoError("write", errno));
    if (auto st = waitReady(use.fd(), POLLOUT, d, "write"); !st) return fail(st.error());
  }
  return {};
}

Result<std::unique_ptr<TcpConn>> dialTcp(std::string_view address, const DialOptions& opts) {
  std::string prefix = std::string("dial ") +
                       (opts.network == Network::kTcp4   ? "tcp4 "
                        : opts.network == Network::kTcp6 ? "tcp6 "
                                                         : "tcp ") +
                       std::string(address) + ": ";
  auto hp = splitHostPort(address);
  if (!hp) return fail(prefix + "missing or invalid port");
  // One deadline covers the lookup and all attempts: of 10 s, a lookup of 3 s and a first address
  // that fails after 4 s leave 3 s for the next. A timeout of zero or less means no deadline.
  Deadline deadline = opts.timeout.count() > 0 ? deadlineIn(opts.timeout) : kNoDeadline;
  auto cands = resolve(*hp, opts, deadline);
  if (!cands) return fail(cands.error().kind, prefix + cands.error().text);
  // The check sees the resolved addresses, and those same addresses are dialled with no second
  // lookup in between, so a name cannot resolve differently after passing it.
  if (opts.checkAddress) {
    std::optional<Error> refused;
    std::erase_if(*cands, [&](const Candidate& c) {
      auto ip = IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&c.addr));
      Status ok = ip ? opts.checkAddress(*ip) : fail("unknown address family");
      if (!ok && !refused) refused = ok.error();
      return !ok;
    });
    // resolve() does not succeed with an empty list, so an empty one here means that at least one
    // refusal was recorded and refused is set.
    if (cands->empty()) return fail(refused->kind, prefix + refused->text);
  }
  Error last;
  for (const auto& c : *cands) {
    auto fd = connectOne(c, opts, deadline);
    if (fd) {
      auto conn = std::make_unique<TcpConn>(*fd);
      conn->setTally(opts.tally);
      return conn;
    }
    last = fd.error();
    // The deadline is shared, so once the wait in connectOne has timed out, no time is left for
    // further addresses.
    if (last.is(ErrorKind::kTimeout)) break;
  }
  return fail(last.kind, prefix + last.text);
}

// Changes the environment of the whole process. setenv must not run beside getenv in other
// threads, so call this before they start.
void boundLookupTime(std::chrono::seconds timeout, int attempts) {
  std::string options;
  if (const char* given = std::getenv("RES_OPTIONS")) options = std::string(given) + " ";
  // Appended after the given options, because the resolver lets a later setting override an
  // earlier one. "rotate" with 5 s and 2 attempts becomes "rotate timeout:5 attempts:2". The
  // timeout applies to a single query, so a whole lookup can take longer.
  options += "timeout:" + std::to_string(timeout.count()) + " attempts:" + std::to_string(attempts);
  ::setenv("RES_OPTIONS", options.c_str(), 1);
}

Listener::Listener(int fd, int wakeR, int wakeW, std::string address, std::uint16_t port)
    : sock_(fd), wakeR_(wakeR), wakeW_(wakeW), address_(std::move(address)), port_(port) {}

Listener::~Listener() {
  // Has to come before the pipe is closed, because it writes to wakeW_.
  close();
  ::close(wakeR_);
  ::close(wakeW_);
}

namespace {

// A listening socket on `ss`; with `dualStack` (an IPv6 wildcard) one that takes IPv4 too.
// On failure the errno of the step that failed, with the step's name.
struct ListenFailure {
  const char* step;
  int err;
};
std::expected<int, ListenFailure> openListening(const sockaddr_storage& ss, socklen_t len,
                                                bool dualStack) {
  auto fd = platform::newSocket(ss.ss_family, SOCK_STREAM);
  // The errno decides about the IPv4 fallback in listen(), so a failure that left none counts as a
  // missing address family.
  if (!fd) return std::unexpected(ListenFailure{"socket", errno != 0 ? errno : EAFNOSUPPORT});
  int on = 1, off = 0;
  // Lets a restarted program bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* step = nullptr;
  // Has to be set before bind(). The system's default may be IPv6 only, so it is turned off
  // explicitly.
  if (dualStack && setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    step = "setsockopt IPV6_V6ONLY";
  } else if (::bind(*fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    step = "bind";
  } else if (::listen(*fd, 1024) != 0) {
    step = "listen";
  }
  if (step != nullptr) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(*fd);
    return std::unexpected(ListenFailure{step, e});
  }
  return *fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address) {
  std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = splitHostPort(address);
  // ":port" is every address of both families.
  bool any = hp && hp->host.empty() && address.starts_with(":");
  // Only an address that begins with ":" turns an empty host into the wildcard. Otherwise the host
  // must be an IP literal; a name is not looked up.
  auto ip = any ? IpAddr::parse("::") : hp ? IpAddr::parse(hp->host) : std::nullopt;
  if (!ip) return fail(prefix + "invalid address");
  sockaddr_storage ss{};
  socklen_t len;
  if (ip->isV4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(hp->port);
    std::memcpy(&in->sin_addr, ip->data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(hp->port);
    std::memcpy(&in6->sin6_addr, ip->data(), 16);
    len = sizeof(sockaddr_in6);
  }
  auto fd = openListening(ss, len, any);
  // A host without IPv6 (no such family, or no address to bind it to) listens on IPv4 only.
  // A port that is taken or not allowed is an error either way.
  if (!fd && any && fd.error().err != EADDRINUSE && fd.error().err != EACCES) {
    sockaddr_storage v4{};
    auto* in = reinterpret_cast<sockaddr_in*>(&v4);
    in->sin_family = AF_INET;
    in->sin_port = htons(hp->port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    fd = openListening(v4, sizeof(sockaddr_in), false);
  }
  if (!fd) return fail(prefix + errnoText(fd.error().step, fd.error().err));
  auto wake = platform::newPipe();
  if (!wake) {
    ::close(*fd);
    return fail(prefix + wake.error().text);
  }
  // Asks the system for the bound address, since port 0 makes it choose a free port and the
  // listener should report the real one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::string text = sockaddrText(reinterpret_cast<sockaddr*>(&bound));
  auto port = splitHostPort(text);
  return std::unique_ptr<Listener>(
      new Listener(*fd, wake->first, wake->second, text, port ? port->port : 0));
}

Result<std::unique_ptr<TcpConn>> Listener::accept() {
  auto use = sock_.use();
  if (!use) return fail(closedError());
  for (;;) {
    auto fd = platform::acceptSocket(use.fd());
    // A connection may have been accepted just as another thread closed the listener; it is
    // dropped rather than returned.
    if (sock_.closed()) {
      if (fd) ::close(*fd);
      return fail(closedError());
    }
    if (fd) {
      setNoDelay(*fd);
      (void)platform::setKeepAlive(*fd, std::chrono::seconds(15));
      return std::make_unique<TcpConn>(*fd);
    }
    // Of the errors, only kTimeout leads on to the wait below; the others end the call.
    if (!fd.error().is(ErrorKind::kTimeout)) return fail(fd.error());
    // The byte that close() writes to the pipe ends this wait, and the next round sees closed().
    // accept() leaves the byte unread, so it wakes the other threads waiting here too.
    pollfd p[2] = {{use.fd(), POLLIN, 0}, {wakeR_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return fail(errnoError("poll", errno));
  }
}

void Listener::close() {
  if (sock_.closed()) return;
  // Closed before the byte is written, so that a woken accept() finds closed() true and does not
  // go back to polling.
  sock_.close();
  char b = 1;
  (void)!::write(wakeW_, &b, 1);
}

}  // namespace lumacord::net
