/*
 * Holds one tunnel per dial loop and replaces it when it ends. The loops of a run share its
 * LinkRun: they record tunnel count and last error under mu_, and status() reads both together.
 * dialLoop() repeats dial, hello, AddTunnel and waiting until the run's stop event fires.
 */
#include "core/uplink/link_run.h"

#include <utility>

#include "core/uplink/server_identity.h"
#include "mux/hello.h"

namespace lumacord::core {

RunStatus LinkRun::status() const {
  std::lock_guard lock(mu_);
  return {up_, errMsg_};
}

std::string LinkRun::tunnelName(int index) const {
  // Index 1 on link "en0" gives "en0#1", with the standby mark appended when the run stands by.
  std::string name = info_.name + "#" + std::to_string(index);
  if (standby_) name += mux::kStandbyNameMark;
  return name;
}

void LinkRun::failed(std::string text) {
  std::lock_guard lock(mu_);
  errMsg_ = std::move(text);
}

void LinkRun::tunnelUp() {
  std::lock_guard lock(mu_);
  ++up_;
  // One tunnel coming up clears the error for the whole run, even one that another loop recorded.
  errMsg_.clear();
}

void LinkRun::tunnelDown() {
  std::lock_guard lock(mu_);
  --up_;
}

namespace {

// Dials and says hello. Returns the connection and the hello's fresh flag.
Result<std::pair<std::unique_ptr<net::Conn>, bool>> connect(const LinkRun& run,
                                                            const ServerCfg& server,
                                                            const mux::ServerKey& key,
                                                            const std::string& name,
                                                            const DialLoopDeps& deps) {
  auto conn = deps.dial(run.info(), server);
  if (!conn) return fail(conn.error());
  auto fresh = mux::ClientHello(**conn, name, key, deps.session->ID);
  if (!fresh) {
    (*conn)->close();
    return fail(fresh.error());
  }
  return std::pair{std::move(*conn), *fresh};
}

}  // namespace

void dialLoop(LinkRun& run, const ServerCfg& server, int index, const DialLoopDeps& deps) {
  auto key = serverKey(server);
  if (!key) return;
  const std::string name = run.tunnelName(index);
  Clock::Duration backoff = kFirstBackoff;
  while (!run.stopped().fired()) {
    auto up = connect(run, server, *key, name, deps);
    if (!up) {
      run.failed(up.error().is(ErrorKind::kServerKey) ? kKeyRejectedText : kUnreachableText);
      if (!deps.clock->sleepFor(backoff, &run.stopped())) return;
      // Doubling stops once the wait reaches kBackoffGrowsBelow; a wait just under it is still
      // doubled, so the result can exceed that limit but stays below twice its value.
      if (backoff < kBackoffGrowsBelow) backoff *= 2;
      continue;
    }
    auto& [conn, fresh] = *up;
    // The server holds nothing of this session: streams it would continue are gone.
    if (fresh && deps.session->StreamCount() > 0) deps.session->ResetStreams();
    auto tunnel = deps.session->AddTunnel(std::move(conn), name);
    run.tunnelUp();
    // Result 0 means the run was stopped while the tunnel was still up, so it is killed here.
    // Otherwise the tunnel ended by itself and the loop redials at once, with the back-off reset.
    if (Event::waitEither(run.stopped(), tunnel->Done(), kForever) == 0) {
      tunnel->Kill(Error(kLinkOffText));
    }
    run.tunnelDown();
    backoff = kFirstBackoff;
  }
}

}  // namespace lumacord::core
