// Whole relay sessions under hostile frame sequences: the accepting side, with budgets as the
// relay sets them (smaller), takes frames of every type for a few stream ids on two tunnels,
// one of them never read by its peer. Whatever the order, the session keeps its bounds
// (streams, held bytes, the shared stream budget), and it ends with every stream given back.
// Streams reach plain targets and the relay's management targets (invite, clients, revoke)
// as an owner's or an invited key's session would.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "mux/client_admin.h"
#include "mux/frame.h"
#include "mux/session.h"
#include "net/buffered.h"
#include "net/mem_pipe.h"
#include "relay/special_targets.h"
#include "util/task.h"

namespace {

using namespace lumacord;

constexpr int kMaxStreams = 4;
constexpr int kSharedStreams = 6;
constexpr std::uint64_t kMaxHeld = 32768;

// The relay's invited clients in memory, bounded as the relay's file is.
class MemoryAdmin : public relay::ClientAdmin {
 public:
  Result<std::string> invite(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!mux::validClientName(name)) return fail(std::string(mux::kAdminBadName));
    if (clients_.contains(std::string(name))) return fail(std::string(mux::kAdminNameTaken));
    if (clients_.size() >= 16) return fail(std::string(mux::kAdminFull));
    clients_[std::string(name)] = ++made_;
    return std::string(64, 'a');
  }
  Result<std::vector<Row>> clients() override {
    std::lock_guard lock(mu_);
    std::vector<Row> rows;
    for (const auto& [name, at] : clients_) rows.push_back({name, at, 0, 0});
    return rows;
  }
  Status revoke(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (clients_.erase(std::string(name)) == 0) return fail(std::string(mux::kAdminUnknown));
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> clients_;  // guarded by mu_
  std::int64_t made_ = 0;                        // guarded by mu_
};

// Targets: a management target for "L" + target index + owner bit (the input's payloads
// are multiples of 64 bytes, so the targets' own names cannot be spelled), or for a
// management target's name; else a connection whose other end discards what it reads and
// sends a little back, or (odd first byte) one that fails.
Result<std::unique_ptr<net::Conn>> dial(std::string_view target,
                                        const std::shared_ptr<relay::ClientAdmin>& admin) {
  static constexpr std::string_view kAdminTargets[] = {mux::kInviteTarget, mux::kClientsTarget,
                                                       mux::kRevokeTarget};
  if (target.size() >= 3 && target[0] == 'L') {
    return relay::specialTarget(kAdminTargets[static_cast<std::uint8_t>(target[1]) % 3],
                                {admin, (target[2] & 1) != 0});
  }
  if (relay::isAdminTarget(target)) return relay::specialTarget(target, {admin, true});
  if (target.empty() || (target[0] & 1)) return fail("refused");
  auto [near, far] = net::memPipe(4096);
  bool started = tryStartTask("fuzz target", [far = std::shared_ptr<net::Conn>(std::move(far))] {
    (void)far->write(asBytes("hello"));
    std::uint8_t buf[1024];
    for (;;) {
      auto n = far->read(buf);
      if (!n || *n == 0) break;
    }
    far->close();
  });
  if (!started) return fail("no thread");
  return std::move(near);
}

// One frame from the input: {tunnel, type, kind, stream, sequence, payload length}, the
// payload taken from the input as well.
mux::Frame nextFrame(const std::uint8_t*& p, const std::uint8_t* end, int& tunnel) {
  auto take = [&]() -> std::uint8_t { return p < end ? *p++ : 0; };
  std::uint8_t op = take();
  tunnel = op & 1;
  mux::Frame f;
  f.T = static_cast<std::uint8_t>((op >> 1) % 6 + 1);
  f.K = f.T == mux::frameSeq ? take() % 4 : 0;
  f.Stream = 1 + 2 * (take() % 8);
  f.A = take();
  if (f.T == mux::frameAck) f.A *= 64;
  std::size_t len = f.T == mux::frameSeq ? take() * 64 : 0;
  len = std::min<std::size_t>(len, static_cast<std::size_t>(end - p));
  f.P = mux::Payload::copyOf({p, len});
  p += len;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto budget = std::make_shared<mux::StreamBudget>(kSharedStreams);
  mux::SessionOptions so;
  so.Dial = [admin = std::make_shared<MemoryAdmin>()](std::string_view target) {
    return dial(target, admin);
  };
  so.maxStreams = kMaxStreams;
  so.sharedStreams = budget;
  so.maxHeldBytes = kMaxHeld;
  so.maxQueuedBytes = 65536;
  so.maxCtrlFrames = 16;
  mux::SessionId id{};
  auto s = mux::Session::NewSession(false, id, so);
  // Tunnel 0's peer reads everything; tunnel 1's peer never reads.
  std::unique_ptr<net::Conn> far[2];
  for (int i = 0; i < 2; ++i) {
    auto [near, farEnd] = net::memPipe(16384);
    far[i] = std::move(farEnd);
    s->AddTunnel(std::move(near), i == 0 ? "read" : "stalled");
  }
  std::thread drain([c = far[0].get()] {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = c->read(buf);
      if (!n || *n == 0) return;
    }
  });
  net::BufferedWriter w0(*far[0], 65536), w1(*far[1], 65536);
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  bool management = false;  // the input opens a management target
  while (p < end) {
    int t = 0;
    mux::Frame f = nextFrame(p, end, t);
    management = management || (f.T == mux::frameSeq && f.K == mux::kindOpen &&
                                !f.P.empty() && f.P.bytes()[0] == 'L');
    auto& w = t == 0 ? w0 : w1;
    far[t]->setWriteDeadline(net::deadlineIn(std::chrono::seconds(2)));
    if (!mux::writeFrame(w, f) || !w.flush()) continue;  // that tunnel ended
    if (s->StreamCount() > kMaxStreams || s->HeldBytes() > kMaxHeld ||
        budget->used() > kSharedStreams) {
      std::abort();
    }
  }
  // Management requests are answered in stream tasks: give them a moment to get there
  // before everything is reset (the streams of a whole request and its answer end).
  for (int i = 0; management && i < 100 && s->StreamCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s->Close();
  // A stream's place is given back once its dial has returned, which may be just after the
  // close: the dials here are in memory and return at once.
  for (int i = 0; i < 5000 && budget->used() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (budget->used() != 0) std::abort();  // every stream gave its place back
  far[0]->close();
  far[1]->close();
  drain.join();
  s.reset();
  (void)tasksIdle(std::chrono::seconds(3));
  return 0;
}
