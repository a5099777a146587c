#include "relay/relay_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "mux/client_admin.h"
#include "mux/hello.h"
#include "mux/tunnel.h"
#include "relay/special_targets.h"
#include "util/encoding.h"
#include "util/task.h"

namespace lumacord::relay {
namespace {

// A client-chosen text made safe for one log line: printable ASCII kept, the rest escaped.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// How streams reach their targets; copied into every session's dial hook, which may outlive
// the server in detached stream tasks.
struct TargetDialer {
  std::chrono::seconds timeout;
  std::vector<IpRange> allowDest;
  LogFn log;
  bool verbose = false;
  std::shared_ptr<SlotBudget> lookups;  // name lookups of the whole relay
  AdminAccess admin;                    // what the session may do with the management targets

  // A special target, else TCP to an address the destination rules allow. A refusal is
  // logged with its reason; the destination only when verbose (so is every stream).
  Result<std::unique_ptr<net::Conn>> operator()(std::string_view target,
                                                std::string_view tag) const {
    if (target.starts_with(kSpecialPrefix)) {
      auto c = specialTarget(target, admin);
      if (verbose && log) {
        log("stream " + std::string(tag) + " to " + printable(target) +
            (c ? "" : " failed: " + c.error().text));
      }
      return c;
    }
    std::string refusal;  // why the last refused address was refused
    bool accepted = false;
    Result<std::unique_ptr<net::TcpConn>> c = std::unexpected(Error("empty host"));
    auto hp = splitHostPort(target);
    if (hp && hp->host.empty()) {
      refusal = "empty host";  // it would resolve to this host's loopback
    } else {
      DestPolicy policy(allowDest, hostAddresses());
      net::DialOptions opts;
      opts.timeout = timeout;
      // The stream's dial slot then covers the lookup too: nothing of it outlives the dial.
      opts.waitForLookup = true;
      opts.lookups = lookups;
      opts.checkAddress = [&](const IpAddr& ip) -> Status {
        if (auto why = policy.refusal(ip)) {
          refusal = *why;
          return fail(*why);
        }
        accepted = true;
        return {};
      };
      c = net::dialTcp(target, opts);
    }
    bool refused = !c && !accepted && !refusal.empty();
    if (log && (verbose || refused)) {
      std::string line = "stream " + std::string(tag);
      if (verbose) line += " to " + printable(target);
      if (refused) {
        line += " refused: " + refusal;
      } else if (!c) {
        line += " failed: " + c.error().text;  // names the target: verbose only
      }
      log(line);
    }
    if (refused) return fail("refused: " + refusal);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  }
};

// Keeps the link of tunnel `name` on standby in the session while every tunnel of that link
// (with `name` when it is being added, without it when it ended) carries the client's
// standby mark: a run the client replaced may still bring in a tunnel of the old kind.
void followStandby(mux::Session& session, const std::string& name, bool adding) {
  const std::string link = mux::linkOfTunnel(name);
  bool any = adding;
  bool all = !adding || name.ends_with(mux::kStandbyNameMark);
  for (const auto& t : session.Stats()) {
    if (mux::linkOfTunnel(t.Name) != link) continue;
    any = true;
    all = all && t.Name.ends_with(mux::kStandbyNameMark);
  }
  session.setLinkStandby(link, any && all);
}

// Unix seconds of a wall-clock time.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

class RelayServer::AdminHub final : public ClientAdmin {
 public:
  explicit AdminHub(RelayServer* server) : server_(server) {}
  // From now on every call fails; waits for the calls under way.
  void detach() {
    std::lock_guard lock(mu_);
    server_ = nullptr;
  }
  Result<std::string> invite(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!server_) return fail(std::string(mux::kAdminStore));
    return server_->inviteClient(name);
  }
  Result<std::vector<Row>> clients() override {
    std::lock_guard lock(mu_);
    if (!server_) return fail(std::string(mux::kAdminStore));
    return server_->listClients();
  }
  Status revoke(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!server_) return fail(std::string(mux::kAdminStore));
    return server_->revokeClient(name);
  }

 private:
  std::mutex mu_;        // held through every call into the server, so that detach() waits for them
  RelayServer* server_;  // guarded by mu_; null once detached
};

std::string sessionTag(const mux::SessionId& id) {
  return hexEncode(std::span<const std::uint8_t>(id.data(), 4));
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(Options opts) {
  std::vector<mux::ServerKey> keys;
  for (const auto& t : opts.config.tokens) {
    auto bytes = hexDecode(t);
    if (!bytes || bytes->size() != mux::kKeyBytes) return fail("a token is not 64 hex digits");
    mux::ServerKey k;
    std::memcpy(k.data(), bytes->data(), k.size());
    keys.push_back(k);
  }
  if (keys.empty()) return fail("no tokens configured");
  std::unique_ptr<ClientStore> store;
  ClientList clients;
  std::optional<FileStamp> stamp;
  if (!opts.stateDir.empty()) {
    store = std::make_unique<ClientStore>(opts.stateDir);
    stamp = store->stamp();  // before the read: a change in between is read again
    auto list = store->load();
    if (!list) return fail("invited clients: " + list.error().text);
    clients = std::move(*list);
  }
  auto ring = makeRing(keys, std::move(clients));
  auto tls = net::TlsServerConfig::make(opts.config.certPem, opts.config.keyPem);
  if (!tls) return fail(tls.error());
  // ":port" listens on every address of both families (IPv4 only on a host without IPv6).
  auto listener = net::Listener::listen(opts.config.listen);
  if (!listener) return fail(listener.error());
  auto server = std::unique_ptr<RelayServer>(
      new RelayServer(std::move(opts), std::move(keys), std::move(ring), std::move(store),
                      std::move(*tls), std::move(*listener)));
  server->stamp_ = stamp;
  server->log("listening on " + server->address());
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  server->reapThread_ = std::thread(
      [s = server.get(), first = server->clock_->now() + server->opts_.limits.reapPeriod] {
        s->reapLoop(first);
      });
  if (server->store_) {
    server->watchThread_ = std::thread(
        [s = server.get(), first = server->clock_->now() + kClientsPoll] { s->watchLoop(first); });
  }
  server->summaryThread_ = std::thread([s = server.get()] { s->summaryLoop(); });
  return server;
}

RelayServer::RelayServer(Options opts, std::vector<mux::ServerKey> ownerKeys,
                         std::shared_ptr<const KeyRing> ring, std::unique_ptr<ClientStore> store,
                         std::shared_ptr<const net::TlsServerConfig> tls,
                         std::unique_ptr<net::Listener> listener)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : std::shared_ptr<Clock>(&systemClock(), [](Clock*) {})),
      ownerKeys_(std::move(ownerKeys)),
      store_(std::move(store)),
      admin_(std::make_shared<AdminHub>(this)),
      tls_(std::move(tls)),
      listener_(std::move(listener)),
      streams_(std::make_shared<mux::StreamBudget>(opts_.limits.maxStreams)),
      dials_(std::make_shared<mux::DialBudget>(opts_.limits.maxDials)),
      lookups_(std::make_shared<SlotBudget>(opts_.limits.maxLookups)),
      admitBuckets_({.perSecond = opts_.limits.admitPerSecondPerSource,
                     .burst = opts_.limits.admitBurstPerSource}),
      ring_(std::move(ring)),
      tallySince_(clock_->now()) {}

std::shared_ptr<const RelayServer::KeyRing> RelayServer::makeRing(
    const std::vector<mux::ServerKey>& owners, ClientList clients) {
  auto ring = std::make_shared<KeyRing>();
  ring->keys = owners;
  ring->names.assign(owners.size(), "");
  for (auto& c : clients) {
    auto bytes = hexDecode(c.key);  // checked when the file was read
    mux::ServerKey k;
    std::memcpy(k.data(), bytes->data(), k.size());
    // An invited key that is also an owner key stays an owner's.
    if (std::find(owners.begin(), owners.end(), k) != owners.end()) continue;
    ring->keys.push_back(k);
    ring->names.push_back(c.name);
    ring->clients.push_back(std::move(c));
  }
  return ring;
}

RelayServer::~RelayServer() { stop(); }

std::string RelayServer::address() const { return listener_->address(); }

int RelayServer::sessionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

RelayServer::PendingCount RelayServer::pendingHandshakes() const {
  std::lock_guard lock(mu_);
  PendingCount n;
  for (const auto& p : pending_) {
    ++n.all;
    n.pastTls += p.tlsDone;
  }
  return n;
}

void RelayServer::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

Result<std::unique_ptr<net::Conn>> RelayServer::dial(std::string_view target) const {
  return TargetDialer{opts_.limits.dialTimeout, opts_.allowDest, opts_.log, opts_.verbose,
                      lookups_}(target, "-");
}

void RelayServer::stop() {
  if (stop_.fired()) return;
  stop_.fire();
  listener_->close();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (reapThread_.joinable()) reapThread_.join();
  if (summaryThread_.joinable()) summaryThread_.join();
  if (watchThread_.joinable()) watchThread_.join();
  admin_->detach();  // management requests under way finish first
  if (store_) flushLastUsed();
  std::map<mux::SessionId, Held> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    // Interrupts every waiting handshake through the record's own descriptor: the
    // connection object may be freed by its failing handshake at any moment.
    while (!pending_.empty()) endPendingLocked(pending_.begin(), true);
  }
  for (auto& [id, h] : sessions) h.session->Close();
  // Every connection task ends now: handshakes were interrupted, tunnels were killed.
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  logFailureSummaries();  // what the last, shorter interval counted
}

std::uint64_t RelayServer::admitLocked(net::TcpConn& c) {
  std::string source = sourceKey(c.remoteAddr());
  if (auto n = pendingBySource_.find(source);
      n != pendingBySource_.end() && n->second >= opts_.limits.maxPendingPerSource) {
    countFailure(admissionRefusals_, c.remoteAddr(), "too many handshakes from the source");
    return 0;
  }
  // Checked after the cap: a connection refused for it costs its source no token.
  if (!admitBuckets_.take(source, clock_->now())) {
    countFailure(admissionRefusals_, c.remoteAddr(), "too many new connections from the source");
    return 0;
  }
  if (static_cast<int>(pending_.size()) >= opts_.limits.maxPendingHandshakes) {
    // Whoever holds the most loses theirs first: many sources churning silent connections
    // evict each other, not a slow client's only handshake.
    std::vector<PendingView> views;
    views.reserve(pending_.size());
    for (const auto& p : pending_) views.push_back({p.source, p.tlsDone});
    auto victim = evictionVictim(views);
    if (!victim) {
      // Every place is past TLS: those keep it until their hello deadline.
      countFailure(admissionRefusals_, c.remoteAddr(), "every handshake place taken");
      return 0;
    }
    endPendingLocked(std::next(pending_.begin(), static_cast<std::ptrdiff_t>(*victim)), true);
  }
  auto use = c.socket().use();
  int fd = use ? ::dup(use.fd()) : -1;
  if (fd < 0) return 0;
  ++pendingBySource_[source];
  pending_.push_back(Pending{nextPendingId_++, std::move(source), fd});
  return pending_.back().id;
}

void RelayServer::endPendingLocked(std::list<Pending>::iterator it, bool interrupt) {
  if (interrupt) ::shutdown(it->wakeFd, SHUT_RDWR);
  ::close(it->wakeFd);
  if (auto n = pendingBySource_.find(it->source); n != pendingBySource_.end() && --n->second <= 0) {
    pendingBySource_.erase(n);
  }
  pending_.erase(it);
}

void RelayServer::markTlsDone(std::uint64_t pendingId) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.id == pendingId; });
  if (it != pending_.end()) it->tlsDone = true;
}

void RelayServer::countFailure(FailureTally& tally, std::string_view from,
                               std::string_view reason) {
  std::string source = sourceKey(from);
  std::lock_guard lock(tallyMu_);
  tally.add(source, reason);
}

void RelayServer::logFailureSummaries() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(tallyMu_);
    SteadyTime now = clock_->now();
    for (auto* t : {&admissionRefusals_, &handshakeFailures_, &helloRefusals_}) {
      if (auto line = t->take(now - tallySince_)) lines.push_back(std::move(*line));
    }
    tallySince_ = now;
  }
  for (const auto& l : lines) log(l);
}

void RelayServer::summaryLoop() {
  // A fixed schedule from the start, as the reaper's; missed rounds are dropped.
  SteadyTime next = clock_->now() + opts_.limits.failureSummaryPeriod;
  while (clock_->sleepUntil(next, &stop_)) {
    logFailureSummaries();
    SteadyTime now = clock_->now();
    next += opts_.limits.failureSummaryPeriod;
    if (next <= now) next = now + opts_.limits.failureSummaryPeriod;
  }
}

void RelayServer::acceptLoop() {
  for (;;) {
    auto tcp = listener_->accept();
    if (!tcp) {
      if (tcp.error().is(ErrorKind::kClosed)) return;
      log("accept failed: " + tcp.error().text);
      if (stop_.waitFor(std::chrono::milliseconds(20))) return;
      continue;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = admitLocked(**tcp);
      if (id == 0) {
        (*tcp)->close();  // too many unfinished handshakes from there: drop without a word
        continue;
      }
      ++active_;
    }
    // std::function needs a copyable callable: the connection travels in a shared box.
    auto box = std::make_shared<std::unique_ptr<net::TcpConn>>(std::move(*tcp));
    auto ended = [this] {
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    };
    if (!tryStartTask("relay-conn", [this, box, id, ended] {
          serveConnection(std::move(*box), id);
          ended();
        })) {
      {
        std::lock_guard lock(mu_);
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending& p) { return p.id == id; });
        if (it != pending_.end()) endPendingLocked(it, false);
      }
      (*box)->close();  // no thread for it: the client tries again later
      ended();
    }
  }
}

std::optional<bool> RelayServer::joinLocked(const mux::SessionId& id, const mux::ServerKey& key,
                                            std::shared_ptr<mux::Session>* session,
                                            std::string* why,
                                            std::vector<std::shared_ptr<mux::Session>>* evicted) {
  // The hello matched a snapshot of the keys; one revoked since then is refused here, under
  // the lock that its revocation takes to end the key's sessions.
  auto client = clientOfLocked(key);
  if (!client) {
    *why = "key revoked";
    return std::nullopt;
  }
  auto admitted = [&] {
    if (!client->empty()) lastUsed_[key] = unixSeconds(clock_->wallNow());
  };
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    Held& h = it->second;
    if (h.key != key) {
      *why = "session belongs to another key";
      return std::nullopt;
    }
    // Checked and taken in one step under mu_: concurrent hellos cannot pass the cap.
    if (h.tunnels >= opts_.limits.maxTunnelsPerSession) {
      *why = "session has " + std::to_string(opts_.limits.maxTunnelsPerSession) + " tunnels";
      return std::nullopt;
    }
    ++h.tunnels;
    *session = h.session;
    admitted();
    return false;
  }
  if (stop_.fired()) {
    *why = "stopping";
    return std::nullopt;
  }
  if (!makeRoomLocked(key, why, evicted)) return std::nullopt;
  *session = mux::Session::NewSession(false, id, sessionOptions(id, client->empty()));
  sessions_[id] = Held{*session, key, 1, *client};
  admitted();
  return true;
}

bool RelayServer::makeRoomLocked(const mux::ServerKey& key, std::string* why,
                                 std::vector<std::shared_ptr<mux::Session>>* evicted) {
  int ofKey = 0;
  auto idlest = sessions_.end();  // of this key, without tunnels, gone the longest
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.key != key) continue;
    ++ofKey;
    if (it->second.tunnels == 0 &&
        (idlest == sessions_.end() ||
         it->second.session->GoneSince() < idlest->second.session->GoneSince())) {
      idlest = it;
    }
  }
  if (ofKey >= opts_.limits.maxSessionsPerKey) {
    if (idlest == sessions_.end()) {
      *why = std::to_string(opts_.limits.maxSessionsPerKey) + " sessions of this key held";
      return false;
    }
    evicted->push_back(idlest->second.session);
    sessions_.erase(idlest);
  }
  if (static_cast<int>(sessions_.size()) >= opts_.limits.maxSessions) {
    *why = std::to_string(opts_.limits.maxSessions) + " sessions held";
    return false;
  }
  return true;
}

mux::SessionOptions RelayServer::sessionOptions(const mux::SessionId& id, bool ownerKey) {
  mux::SessionOptions so;
  so.clock = clock_;
  so.maxStreams = opts_.limits.maxStreamsPerSession;
  so.sharedStreams = streams_;
  so.maxHeldBytes = opts_.limits.maxHeldBytesPerSession;
  so.maxQueuedBytes = opts_.limits.maxQueuedBytesPerSession;
  so.maxCtrlFrames = opts_.limits.maxCtrlFramesPerSession;
  so.maxDials = opts_.limits.maxDialsPerSession;
  so.sharedDials = dials_;
  so.copyQuick = opts_.copyQuick;
  so.Dial = [dialer = TargetDialer{opts_.limits.dialTimeout, opts_.allowDest, opts_.log,
                                   opts_.verbose, lookups_, AdminAccess{admin_, ownerKey}},
             tag = sessionTag(id)](std::string_view target) { return dialer(target, tag); };
  if (opts_.log) {
    so.report = [log = opts_.log, tag = sessionTag(id)](std::string_view line) {
      log("session " + tag + " " + std::string(line));
    };
  }
  return so;
}

void RelayServer::tunnelEnded(const mux::SessionId& id,
                              const std::shared_ptr<mux::Session>& session) {
  std::lock_guard lock(mu_);
  // The record may be gone (reaped, evicted, stopped) or even belong to a newer session.
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second.session == session) {
    --it->second.tunnels;
  }
}

void RelayServer::serveConnection(std::unique_ptr<net::TcpConn> tcp, std::uint64_t pendingId) {
  std::string from = tcp->remoteAddr();
  auto endHandshake = [&] {
    std::lock_guard lock(mu_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.id == pendingId; });
    if (it != pending_.end()) endPendingLocked(it, false);
  };
  auto deadline = net::deadlineIn(opts_.limits.handshakeTimeout);
  auto conn = net::tlsAccept(std::move(tcp), *tls_, deadline);
  if (!conn) {
    // Anyone who reaches the port can fail a handshake: counted for the summary, never a
    // line each; counted before the place is given back (whoever waits for the places to
    // empty finds every failure counted).
    countFailure(handshakeFailures_, from, conn.error().text);
    endHandshake();
    return;
  }
  markTlsDone(pendingId);
  std::shared_ptr<mux::Session> session;
  std::string full;  // why a hello is closed without an answer (the client backs off)
  std::vector<std::shared_ptr<mux::Session>> evicted;
  const auto ring = keyRing();
  auto join = [&](const mux::SessionId& id, std::size_t keyIndex) -> std::optional<bool> {
    std::lock_guard lock(mu_);
    return joinLocked(id, ring->keys[keyIndex], &session, &full, &evicted);
  };
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  auto hello = mux::AcceptHello(**conn, ring->keys, mux::JoinKeyedSession(join),
                                std::max(left, std::chrono::nanoseconds(1)));
  // No key matched (or the hello never came whole): a peer without a key can cause it.
  const bool keyless = !hello && full.empty() && !session;
  if (keyless) countFailure(helloRefusals_, from, hello.error().text);
  endHandshake();
  for (auto& s : evicted) {
    s->Close();
    log("session " + sessionTag(s->ID) + " closed for a newer one of its key");
  }
  if (!hello) {
    // A session joined (or made) before the answer failed gives its tunnel back.
    if (session) tunnelEnded(session->ID, session);
    if (!keyless) {
      log("hello from " + from + " refused: " + (full.empty() ? hello.error().text : full));
    }
    (*conn)->close();
    return;
  }
  std::string tag = sessionTag(hello->session);
  std::string name = printable(hello->name);
  if (hello->fresh) log("session " + tag + " opened");
  followStandby(*session, hello->name, true);
  auto tunnel = session->AddTunnel(std::move(*conn), hello->name);
  log("tunnel " + tag + "/" + name + " opened from " + from);
  tunnel->Done().wait();
  followStandby(*session, hello->name, false);
  tunnelEnded(hello->session, session);
  log("tunnel " + tag + "/" + name + " closed");
}

void RelayServer::reapLoop(SteadyTime firstRound) {
  // Rounds on a fixed schedule from the start: a round's time does not depend on when the
  // thread got to sleep again. Missed rounds are dropped, not replayed.
  SteadyTime next = firstRound;
  while (clock_->sleepUntil(next, &stop_)) {
    reapOnce();
    SteadyTime now = clock_->now();
    next += opts_.limits.reapPeriod;
    if (next <= now) next = now + opts_.limits.reapPeriod;
    reapRounds_.fetch_add(1);
  }
}

void RelayServer::reapOnce() {
  SteadyTime now = clock_->now();
  std::vector<std::shared_ptr<mux::Session>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& s = it->second.session;
      if (it->second.tunnels == 0 && s->TunnelCount() == 0 &&
          now - s->GoneSince() >= opts_.limits.idleSession) {
        idle.push_back(s);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : idle) {
    s->Close();  // resets its streams
    log("session " + sessionTag(s->ID) + " closed after " +
        std::to_string(opts_.limits.idleSession.count()) + " s without tunnels");
  }
}

std::optional<std::string> RelayServer::clientOfLocked(const mux::ServerKey& key) const {
  for (std::size_t i = 0; i < ring_->keys.size(); ++i) {
    if (ring_->keys[i] == key) return ring_->names[i];
  }
  return std::nullopt;
}

std::shared_ptr<const RelayServer::KeyRing> RelayServer::keyRing() const {
  std::lock_guard lock(mu_);
  return ring_;
}

void RelayServer::watchLoop(SteadyTime firstRound) {
  SteadyTime next = firstRound;
  SteadyTime lastFlush = firstRound - kClientsPoll;  // the start
  while (clock_->sleepUntil(next, &stop_)) {
    reloadClients(false);
    SteadyTime now = clock_->now();
    if (now - lastFlush >= kLastUsedFlush) {
      flushLastUsed();
      lastFlush = now;
    }
    next += kClientsPoll;
    if (next <= now) next = now + kClientsPoll;
    watchRounds_.fetch_add(1);
  }
}

void RelayServer::reloadClients(bool force) {
  if (!store_) return;
  std::lock_guard reload(reloadMu_);
  // The stamp is taken before the read: a version written in between is read now or, with
  // its newer stamp, in the next round; never missed.
  auto stamp = store_->stamp();
  if (!force && stamp == stamp_) return;
  stamp_ = stamp;
  auto list = store_->load();
  if (!list) {
    if (!reloadFailed_) log(list.error().text + "; keeping the client keys read before");
    reloadFailed_ = true;
    return;
  }
  reloadFailed_ = false;
  auto ring = makeRing(ownerKeys_, std::move(*list));
  std::vector<std::pair<std::shared_ptr<mux::Session>, std::string>> revoked;
  {
    std::lock_guard lock(mu_);
    ring_ = ring;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!clientOfLocked(it->second.key)) {
        revoked.emplace_back(it->second.session, it->second.client);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = lastUsed_.begin(); it != lastUsed_.end();) {
      it = clientOfLocked(it->first) ? std::next(it) : lastUsed_.erase(it);
    }
  }
  for (auto& [session, client] : revoked) {
    session->Close();  // kills its tunnels and resets its streams
    log("session " + sessionTag(session->ID) + " of client " + printable(client) +
        " closed: its key was revoked");
  }
}

void RelayServer::flushLastUsed() {
  std::map<mux::ServerKey, std::int64_t> taken;
  {
    std::lock_guard lock(mu_);
    taken = lastUsed_;
  }
  if (taken.empty()) return;
  std::map<std::string, std::int64_t> byHex;
  for (const auto& [key, at] : taken) byHex[hexEncode(key)] = at;
  auto r = store_->update([&](ClientList& list) {
    mergeLastUsed(list, byHex);
    return Refusal::kNone;
  });
  if (!r) {
    if (!flushFailed_) log("cannot record when clients were last connected: " + r.error().text);
    flushFailed_ = true;
    return;  // kept in memory for the next round
  }
  flushFailed_ = false;
  std::lock_guard lock(mu_);
  for (const auto& [key, at] : taken) {
    // A hello admitted since the copy was taken stays for the next round.
    if (auto it = lastUsed_.find(key); it != lastUsed_.end() && it->second <= at) {
      lastUsed_.erase(it);
    }
  }
}

Result<std::string> RelayServer::inviteClient(std::string_view name) {
  if (!store_) return fail(std::string(mux::kAdminStore));
  ClientKey added;
  auto r = store_->update([&](ClientList& list) {
    return addClient(list, name, unixSeconds(clock_->wallNow()), &added);
  });
  if (!r) {
    log("cannot invite a client: " + r.error().text);
    return fail(std::string(mux::kAdminStore));
  }
  if (*r != Refusal::kNone) return fail(std::string(refusalCode(*r)));
  reloadClients(true);  // accepted from this moment, not from the watcher's next round
  log("client " + printable(added.name) + " invited");
  return added.key;
}

Result<std::vector<ClientAdmin::Row>> RelayServer::listClients() {
  if (!store_) return fail(std::string(mux::kAdminStore));
  reloadClients(false);
  std::vector<ClientAdmin::Row> rows;
  std::lock_guard lock(mu_);
  for (std::size_t i = ownerKeys_.size(); i < ring_->keys.size(); ++i) {
    const mux::ServerKey& key = ring_->keys[i];
    const ClientKey& c = ring_->clients[i - ownerKeys_.size()];
    ClientAdmin::Row row{c.name, c.created, c.last, 0};
    if (auto it = lastUsed_.find(key); it != lastUsed_.end()) {
      row.last = std::max(row.last, it->second);
    }
    for (const auto& [id, h] : sessions_) row.sessions += h.key == key ? 1 : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

Status RelayServer::revokeClient(std::string_view name) {
  if (!store_) return fail(std::string(mux::kAdminStore));
  auto r = store_->update([&](ClientList& list) { return removeClient(list, name); });
  if (!r) {
    log("cannot revoke a client: " + r.error().text);
    return fail(std::string(mux::kAdminStore));
  }
  if (*r != Refusal::kNone) return fail(std::string(refusalCode(*r)));
  log("client " + printable(name) + " revoked");
  reloadClients(true);  // ends its sessions now
  return {};
}

}  // namespace lumacord::relay
