// lumacord-server: the relay that the core's tunnels reach. TLS 1.3 listener; each
// connection says its hello, is checked against the accepted keys (the owner keys of the
// configuration and the invited keys of the state folder) and joins (or creates) the session
// its ID names, as one more tunnel; streams of a session are dialled here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mux/hello.h"
#include "mux/session.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/admission.h"
#include "relay/client_keys.h"
#include "relay/dest_policy.h"
#include "relay/special_targets.h"
#include "relayconf/relay_config.h"
#include "util/clock.h"
#include "util/event.h"

namespace lumacord::relay {

// What protects the relay's memory and threads from clients, and how long things may take.
struct RelayLimits {
  // Connections still in their TLS handshake or hello. When they are all taken, a newcomer
  // takes the place of one still in TLS from the source that holds the most (evictionVictim),
  // so silent connections cannot keep a real client out; one that has finished TLS keeps its
  // place until its deadline. With every place past TLS the newcomer is closed.
  int maxPendingHandshakes = 128;
  // The same per source address (per /64 for IPv6); a further one from there is closed.
  int maxPendingPerSource = 8;
  // New connections per source (per /64 for IPv6): this many at once, then this many a
  // second; further ones are closed at once, before any handshake work.
  double admitBurstPerSource = 32;
  double admitPerSecondPerSource = 8;
  // How often refused connections, failed handshakes and hellos refused before their key
  // matched are summed up, one log line per kind (a peer without a key can cause any number
  // of them).
  std::chrono::seconds failureSummaryPeriod{60};
  // TLS handshake and hello together; a silent client is dropped after this.
  std::chrono::seconds handshakeTimeout{5};
  // Sessions held at once; a hello for a new session beyond it is closed without an answer.
  int maxSessions = 64;
  // Sessions per client key. A new session beyond it replaces the key's session that has
  // been without tunnels longest, or is refused when all have tunnels.
  int maxSessionsPerKey = 8;
  // Tunnels per session (the core keeps two per link); further ones are closed.
  int maxTunnelsPerSession = 32;
  // Streams per session, and of all sessions together (each runs up to three tasks);
  // further streams are reset.
  int maxStreamsPerSession = 512;
  int maxStreams = 4096;
  // Per session: frames received and not yet written to targets (a stream passing it is
  // reset), sequenced frames queued or in flight to the client (stream readers wait), both
  // at their cost (payload storage and mux::kFrameOverheadBytes per frame), and queued
  // window and reset frames.
  std::uint64_t maxHeldBytesPerSession = 16 << 20;
  std::uint64_t maxQueuedBytesPerSession = 16 << 20;
  std::size_t maxCtrlFramesPerSession = 2048;
  // Tasks (threads) of the whole relay program; a start beyond it fails and its stream or
  // connection is dropped. Kept below the service's TasksMax.
  long maxTasks = 12000;
  // A session without any tunnel for this long is closed and its streams reset.
  std::chrono::seconds idleSession{120};
  // How often idle sessions are looked for.
  std::chrono::seconds reapPeriod{10};
  // Connecting to a stream's target.
  std::chrono::seconds dialTimeout{10};
  // Dials of stream targets under way per session (further opens wait, in order, without a
  // task) and in all sessions (a further open is reset and logged). A dial counts, and its
  // stream keeps its place, until it has returned, name lookup included.
  int maxDialsPerSession = 32;
  int maxDials = 512;
  // Name lookups under way in the whole relay; a dial beyond it fails (logged with -v). Each
  // counts until getaddrinfo has returned, which the resolver's timeout per query and tries
  // per server bound (set at start, see net::boundLookupTime).
  int maxLookups = 128;
  std::chrono::seconds lookupTimeout{2};
  int lookupAttempts = 2;
};

// One line of the relay's log (standard error in the program). Never given a key or token.
using LogFn = std::function<void(std::string_view line)>;

class RelayServer {
 public:
  struct Options {
    RelayConfig config;
    RelayLimits limits;
    std::shared_ptr<Clock> clock;  // null: the system clock
    LogFn log;                     // null: no log
    // Destination ranges exempt from the refusal of the host's own networks.
    std::vector<IpRange> allowDest;
    // Log every stream's destination (a browsing history: off unless the operator asks).
    bool verbose = false;
    // The folder of clients.json, the invited keys (see ClientStore). Empty: only the owner
    // keys are accepted and nobody can be invited.
    std::string stateDir;
    // Quick frames go twice while their link stutters (mux::SessionOptions::copyQuick).
    bool copyQuick = true;
  };

  // How often the relay looks whether clients.json changed (an invitation or revocation from
  // the command line), and how often at most it records when invited keys were last used.
  static constexpr std::chrono::seconds kClientsPoll{1};
  static constexpr std::chrono::seconds kLastUsedFlush{60};

  // Listens on the configured address and starts serving. Fails on a bad certificate or
  // key, a bad token, a clients.json that cannot be read or is bad, or an address that cannot
  // be listened on.
  [[nodiscard]] static Result<std::unique_ptr<RelayServer>> start(Options opts);
  ~RelayServer();

  // The address really listened on ("[::]:443" for ":443", "127.0.0.1:40123").
  std::string address() const;
  int sessionCount() const;
  // Completed rounds of the idle-session reaper (tests wait on it).
  std::uint64_t reapRounds() const { return reapRounds_.load(); }
  // Connections in their handshake or hello now, and how many of them are past TLS (tests
  // wait on these).
  struct PendingCount {
    int all = 0;
    int pastTls = 0;
    bool operator==(const PendingCount&) const = default;
  };
  PendingCount pendingHandshakes() const;
  // Stops accepting and closes every session. Idempotent.
  void stop();

  // The stream dialler of every session: special targets, else TCP with the dial timeout
  // (name resolution included) to an address that the destination rules allow (DestPolicy
  // with the host's current addresses). An empty host is refused. Errors name the reason.
  // This one acts for no session: the management targets refuse it as not an owner.
  Result<std::unique_ptr<net::Conn>> dial(std::string_view target) const;

  // The invited clients, as the management targets use them. Errors carry an answer code of
  // mux/client_admin.h as their text; a failure of the state file is logged and reported as
  // mux::kAdminStore.
  // A new client `name` with a fresh key (returned), accepted from now on.
  [[nodiscard]] Result<std::string> inviteClient(std::string_view name);
  // Every invited client with its last use (recorded or not yet) and its sessions held now;
  // clients.json is looked at again first.
  [[nodiscard]] Result<std::vector<ClientAdmin::Row>> listClients();
  // Removes client `name`; its sessions end and its hellos are refused from now on.
  [[nodiscard]] Status revokeClient(std::string_view name);
  // Completed rounds of the clients.json watcher (tests wait on it).
  std::uint64_t watchRounds() const { return watchRounds_.load(); }

 private:
  // The keys accepted at one moment: the owner keys, then the invited ones. Never changed once
  // made; a change of clients.json makes a new one.
  struct KeyRing {
    std::vector<mux::ServerKey> keys;
    std::vector<std::string> names;  // per key: empty for an owner key, else the client's name
    ClientList clients;              // the invited clients, in the order of their keys
  };
  // The management targets' way to the server. A stream task may outlive the server, so the
  // dial hooks hold this and not the server; stop() detaches it.
  class AdminHub;

  RelayServer(Options opts, std::vector<mux::ServerKey> ownerKeys,
              std::shared_ptr<const KeyRing> ring, std::unique_ptr<ClientStore> store,
              std::shared_ptr<const net::TlsServerConfig> tls,
              std::unique_ptr<net::Listener> listener);
  static std::shared_ptr<const KeyRing> makeRing(const std::vector<mux::ServerKey>& owners,
                                                 ClientList clients);
  // A connection in its handshake or hello. Its own copy of the socket descriptor lets the
  // relay interrupt it (shutdown) while the connection object belongs to the handshake,
  // which may free it at any time; the copy is closed only under mu_.
  struct Pending {
    std::uint64_t id;
    std::string source;    // the address, or the /64 of an IPv6 address
    int wakeFd;            // dup of the socket; -1 once interrupted and closed
    bool tlsDone = false;  // past TLS, waiting for its hello: newcomers cannot evict it
  };
  // A held session and what the relay counts of it.
  struct Held {
    std::shared_ptr<mux::Session> session;
    mux::ServerKey key;  // the key whose hello created it; other keys cannot join
    int tunnels = 0;     // tunnels admitted and not yet ended (taken at the hello)
    std::string client;  // empty for an owner key, else the invited client's name
  };

  void acceptLoop();
  // Admits a new connection into the pending list, making room by evictionVictim if the
  // list is full; 0 (refused) when its source has too many pending or no token left, or when
  // no pending connection may give way. REQUIRES: mu_ held.
  std::uint64_t admitLocked(net::TcpConn& c);
  // Marks a pending connection as past TLS (no longer evictable). Takes mu_.
  void markTlsDone(std::uint64_t pendingId);
  // Counts a failure of the peer at `from` ("ip:port") for the next summary line. Takes
  // tallyMu_.
  void countFailure(FailureTally& tally, std::string_view from, std::string_view reason);
  // Logs the summary lines of the failures counted since the last ones. Takes tallyMu_.
  void logFailureSummaries();
  void summaryLoop();
  // Removes a pending record (if still there) and closes its descriptor copy, after
  // shutting the socket down when `interrupt`. REQUIRES: mu_ held.
  void endPendingLocked(std::list<Pending>::iterator it, bool interrupt);
  void serveConnection(std::unique_ptr<net::TcpConn> tcp, std::uint64_t pendingId);
  // The hello's session decision; see JoinKeyedSession. Sets *why when refusing and
  // *joined to the held record it took a tunnel of. Sessions it displaces go to *evicted.
  std::optional<bool> joinLocked(const mux::SessionId& id, const mux::ServerKey& key,
                                 std::shared_ptr<mux::Session>* session, std::string* why,
                                 std::vector<std::shared_ptr<mux::Session>>* evicted);
  // Makes room for a new session of key: at most maxSessionsPerKey per key (the idlest of
  // the key's sessions without tunnels goes to *evicted to make room) and maxSessions in
  // all. False, with *why set, when there is none. REQUIRES: mu_ held.
  bool makeRoomLocked(const mux::ServerKey& key, std::string* why,
                      std::vector<std::shared_ptr<mux::Session>>* evicted);
  // The options of a new session with id: the limits, the shared budgets and its dialler
  // (ownerKey: an owner key's session may reach the relay's admin targets).
  mux::SessionOptions sessionOptions(const mux::SessionId& id, bool ownerKey);
  void tunnelEnded(const mux::SessionId& id, const std::shared_ptr<mux::Session>& session);
  // The name that key has in the current ring (empty for an owner key); nullopt when the key
  // is no longer accepted. REQUIRES: mu_ held.
  std::optional<std::string> clientOfLocked(const mux::ServerKey& key) const;
  std::shared_ptr<const KeyRing> keyRing() const;
  // Looks at clients.json every kClientsPoll: reloads it when it changed, records last uses
  // every kLastUsedFlush.
  void watchLoop(SteadyTime firstRound);
  // Reads clients.json again (only when its stamp changed, unless `force`), makes it the
  // accepted keys and ends every session whose key is gone. A bad or unreadable file keeps
  // the keys read before (and is logged once).
  void reloadClients(bool force);
  // Merges the last uses recorded in memory into clients.json under its lock.
  void flushLastUsed();
  void reapLoop(SteadyTime firstRound);
  void reapOnce();
  void log(const std::string& line) const;

  // Constant after construction.
  const Options opts_;
  const std::shared_ptr<Clock> clock_;
  const std::vector<mux::ServerKey> ownerKeys_;
  const std::unique_ptr<ClientStore> store_;  // null without a state folder
  const std::shared_ptr<AdminHub> admin_;
  const std::shared_ptr<const net::TlsServerConfig> tls_;
  const std::unique_ptr<net::Listener> listener_;

  const std::shared_ptr<mux::StreamBudget> streams_;  // shared by every session
  const std::shared_ptr<mux::DialBudget> dials_;      // shared by every session
  const std::shared_ptr<SlotBudget> lookups_;         // shared by every dial

  mutable std::mutex mu_;  // guards everything below up to stop_
  std::map<mux::SessionId, Held> sessions_;
  std::list<Pending> pending_;  // oldest first
  std::map<std::string, int> pendingBySource_;
  SourceBuckets admitBuckets_;  // admissions per source
  std::uint64_t nextPendingId_ = 1;
  int active_ = 0;                       // connection tasks running
  std::condition_variable idle_;         // signalled when active_ drops to 0
  std::shared_ptr<const KeyRing> ring_;  // the accepted keys now
  // Last admitted hellos of invited keys (Unix seconds) not yet recorded in clients.json.
  std::map<mux::ServerKey, std::int64_t> lastUsed_;

  // Guards the tallies below and tallySince_. Taken inside mu_ (admitLocked), never the
  // other way round.
  mutable std::mutex tallyMu_;
  FailureTally admissionRefusals_{"connection refused", "connections refused"};
  FailureTally handshakeFailures_{"handshake failed", "handshakes failed"};
  FailureTally helloRefusals_{"hello refused", "hellos refused"};  // before a key matched
  SteadyTime tallySince_;                                          // start of the tallies' interval

  Event stop_;
  std::atomic<std::uint64_t> reapRounds_{0};
  std::atomic<std::uint64_t> watchRounds_{0};
  std::thread acceptThread_, reapThread_, watchThread_, summaryThread_;

  // Serialises the readers of clients.json that replace ring_ (the watcher, invitations,
  // revocations), so that an older read never replaces a newer one. Taken before mu_.
  std::mutex reloadMu_;
  std::optional<FileStamp> stamp_;  // guarded by reloadMu_: of the version read last
  bool reloadFailed_ = false;       // guarded by reloadMu_: that version was refused
  // Whether the last flush failed (logged once until one succeeds); the watcher's and
  // stop()'s, which never run at once.
  bool flushFailed_ = false;
};

// Short printable form of a session ID for the log (its first four bytes in hex).
std::string sessionTag(const mux::SessionId& id);

}  // namespace lumacord::relay
