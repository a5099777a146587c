// An accepting side for the dial loops without sockets or TLS: each dial gets one end of an
// in-memory pair whose other end a task of this relay serves with the real hello and an
// accepting session, as lumacord-server does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uplink/link_run.h"
#include "mux/hello.h"
#include "mux/session.h"
#include "mux/test_conns.h"
#include "net/mem_pipe.h"
#include "util/encoding.h"

namespace lumacord::core::testing {

using mux::testing::eventually;

class FakeRelay {
 public:
  // The relay accepts two keys, like a relay whose key is being changed.
  static constexpr const char* kKeyHex =
      "7777777777777777777777777777777777777777777777777777777777777777";
  static constexpr const char* kSecondKeyHex =
      "8888888888888888888888888888888888888888888888888888888888888888";

  FakeRelay() {
    keys_[0].fill(0x77);
    keys_[1].fill(0x88);
  }
  ~FakeRelay() {
    std::vector<std::thread> serving;
    {
      std::lock_guard lock(mu_);
      serving.swap(serving_);
    }
    for (auto& t : serving) t.join();
    for (auto& [id, s] : sessions_) s->Close();
  }

  // A server record this relay accepts.
  static ServerCfg server() {
    ServerCfg s;
    s.host = "relay.test";
    s.port = 443;
    s.key = kKeyHex;
    s.pin = std::string(64, 'a');
    return s;
  }

  TunnelDialer dialer() {
    return [this](const LinkInfo& link, const ServerCfg&) { return dial(link); };
  }

  // While down, every dial fails as a refused connection would.
  void setDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // Forces the hello's answer: true = 1 (fresh), false = 0 (joined); nullopt: as the relay
  // does (fresh for a session it does not hold).
  void forceFresh(std::optional<bool> fresh) {
    std::lock_guard lock(mu_);
    forceFresh_ = fresh;
  }

  int dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // Names of the accepted hellos, in order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Live tunnels on the relay side.
  int liveTunnels() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(tunnels_.begin(), tunnels_.end(),
                                          [](const auto& t) { return !t->Done().fired(); }));
  }
  // Stream targets the sessions reached, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Ends every live tunnel from the relay side.
  void killTunnels() {
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) t->Kill(Error("relay side ended"));
  }

 private:
  Result<std::unique_ptr<net::Conn>> dial(const LinkInfo& link) {
    std::lock_guard lock(mu_);
    ++dials_;
    if (down_) return fail("dial tcp " + link.name + ": connect: connection refused");
    auto [client, relay] = net::memPipe();
    serving_.emplace_back([this, c = std::move(relay)]() mutable { serve(std::move(c)); });
    return std::move(client);
  }

  // Stream targets are reached by in-memory pairs whose far ends stay open.
  Result<std::unique_ptr<net::Conn>> reach(std::string_view target) {
    auto [near, far] = net::memPipe();
    std::lock_guard lock(mu_);
    targets_.emplace_back(target);
    origins_.push_back(std::move(far));
    return std::move(near);
  }

  void serve(std::unique_ptr<net::Conn> c) {
    std::shared_ptr<mux::Session> session;
    auto hello = mux::AcceptHello(*c, keys_, [&](const mux::SessionId& id) -> std::optional<bool> {
      std::lock_guard lock(mu_);
      auto& s = sessions_[id];
      bool fresh = !s;
      if (!s)
        s = mux::Session::NewSession(
            false, id, {.Dial = [this](std::string_view target) { return reach(target); }});
      session = s;
      return forceFresh_.value_or(fresh);
    });
    if (!hello) {
      c->close();
      return;
    }
    auto tunnel = session->AddTunnel(std::move(c), hello->name);
    std::lock_guard lock(mu_);
    names_.push_back(hello->name);
    tunnels_.push_back(tunnel);
  }

  std::array<mux::ServerKey, 2> keys_{};
  mutable std::mutex mu_;  // guards everything below
  bool down_ = false;
  std::optional<bool> forceFresh_;
  int dials_ = 0;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<mux::Tunnel>> tunnels_;
  std::map<mux::SessionId, std::shared_ptr<mux::Session>> sessions_;
  std::vector<std::string> targets_;
  std::vector<std::unique_ptr<net::Conn>> origins_;
  std::vector<std::thread> serving_;
};

}  // namespace lumacord::core::testing
