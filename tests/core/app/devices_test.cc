// Inviting, listing and revoking devices from the core, against a real relay in this process:
// over the core's own session when it has a tunnel, else over a short session of the
// request's own; and the failures the front end shows.
#include "core/app/devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/uplink/server_identity.h"
#include "e2e/temp_dir.h"
#include "mux/client_admin.h"
#include "net/mem_pipe.h"
#include "net/server_cert.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/relay_server.h"
#include "util/encoding.h"
#include "util/join_code.h"
#include "util/random.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::TempDir;
using nlohmann::json;

// TLS with the server's pin to its address, as the core's link dial makes it.
Result<std::unique_ptr<net::Conn>> dialServer(const ServerCfg& server) {
  auto tls = tlsFor(server);
  if (!tls) return fail(tls.error());
  auto tcp = net::dialTcp(serverAddress(server), {.timeout = 5s});
  if (!tcp) return fail(tcp.error());
  return net::tlsConnect(std::move(*tcp), **tls, net::deadlineIn(5s));
}

mux::SessionId freshId() {
  mux::SessionId id;
  (void)randomFill(id);
  return id;
}

// A client session of `server`'s key with one tunnel; null (and a failure) when refused.
std::shared_ptr<mux::Session> sessionTo(const ServerCfg& server) {
  auto conn = dialServer(server);
  if (!conn) {
    ADD_FAILURE() << conn.error().text;
    return nullptr;
  }
  auto id = freshId();
  auto hello = mux::ClientHello(**conn, "a#0", *serverKey(server), id);
  if (!hello) {
    ADD_FAILURE() << hello.error().text;
    return nullptr;
  }
  auto s = mux::Session::NewSession(true, id);
  s->AddTunnel(std::move(*conn), "a#0");
  return s;
}

// One core's side: its settings with the relay as server, its events, and the device
// control wired to a session the test chooses (or none).
class Device {
 public:
  explicit Device(const ServerCfg* server) {
    settings_.loadCfg();
    if (server)
      settings_.update([&](Config& c) { c.server = std::make_shared<ServerCfg>(*server); });
  }
  ~Device() {
    if (session_) session_->Close();
  }
  void useSession(std::shared_ptr<mux::Session> s) { session_ = std::move(s); }
  DeviceControl& control() { return control_; }
  int dials() const { return dials_; }

  // The one event the last command gave.
  json event() {
    std::lock_guard lock(mu_);
    EXPECT_EQ(events_.size(), 1u);
    json ev = events_.empty() ? json() : events_.back();
    events_.clear();
    return ev;
  }

 private:
  TempDir dir_;
  Settings settings_{dir_.path()};
  std::mutex mu_;
  std::vector<json> events_;  // guarded by mu_
  EventWriter out_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    events_.push_back(json::parse(line));
  }};
  std::shared_ptr<mux::Session> session_;
  int dials_ = 0;
  DeviceControl control_{{&settings_, &out_, [this] { return session_; },
                          [this](const ServerCfg& s) {
                            ++dials_;
                            return dialServer(s);
                          },
                          5s}};
};

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = net::makeCert();
    ASSERT_TRUE(cert);
    std::string key = hexEncode(randomBytes(32));
    relay::RelayConfig cfg{cert->certPem, cert->keyPem, "127.0.0.1:0", {key}};
    auto r = relay::RelayServer::start({cfg, {}, nullptr, nullptr, {}, false, state_.path()});
    ASSERT_TRUE(r) << r.error().text;
    relay_ = std::move(*r);
    auto hp = splitHostPort(relay_->address());
    owner_ = {"127.0.0.1", hp->port, key, cert->pin, "", std::nullopt};
  }

  // The server record a join code gives.
  static ServerCfg serverOf(const std::string& code) {
    auto c = decodeJoinCode(code);
    EXPECT_TRUE(c);
    if (!c) return {};
    return {c->host, c->port, c->key, c->pin, "", std::nullopt};
  }

  TempDir state_;
  std::unique_ptr<relay::RelayServer> relay_;
  ServerCfg owner_;
};

TEST_F(DevicesTest, OwnerInvitesListsAndRevokesOverEitherSession) {
  for (bool coreSessionHasTunnels : {true, false}) {
    SCOPED_TRACE(coreSessionHasTunnels ? "the core's session" : "a session of its own");
    Device owner(&owner_);
    if (coreSessionHasTunnels) owner.useSession(sessionTo(owner_));
    std::string name = coreSessionHasTunnels ? "Anna" : "Büro-PC";

    owner.control().invite(name);
    json ev = owner.event();
    ASSERT_EQ(ev["ok"], true) << ev.dump();
    EXPECT_EQ(ev["ev"], "invite");
    EXPECT_EQ(ev["name"], name);
    // The code: the owner's server record with a key of the device's own.
    ServerCfg invited = serverOf(ev["code"]);
    EXPECT_EQ(invited.host, owner_.host);
    EXPECT_EQ(invited.port, owner_.port);
    EXPECT_EQ(invited.pin, owner_.pin);
    EXPECT_NE(invited.key, owner_.key);
    auto device = sessionTo(invited);
    ASSERT_TRUE(device);

    owner.control().clients();
    ev = owner.event();
    ASSERT_EQ(ev["ok"], true) << ev.dump();
    ASSERT_EQ(ev["clients"].size(), 1u) << ev.dump();
    EXPECT_EQ(ev["clients"][0]["name"], name);
    EXPECT_EQ(ev["clients"][0]["sessions"], 1);
    EXPECT_GT(ev["clients"][0]["created"].get<std::int64_t>(), 1'700'000'000);
    EXPECT_GE(ev["clients"][0]["last"], ev["clients"][0]["created"]);

    owner.control().revoke(name);
    ev = owner.event();
    EXPECT_EQ(ev, json({{"ev", "revoke"}, {"ok", true}}));
    for (int i = 0; i < 5000 && device->TunnelCount() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(device->TunnelCount(), 0);
    device->Close();
    EXPECT_EQ(owner.dials(), coreSessionHasTunnels ? 0 : 3);
  }
}

TEST_F(DevicesTest, AnInvitedOrRevokedDeviceIsTurnedAway) {
  Device owner(&owner_);
  owner.control().invite("Anna");
  json ev = owner.event();
  ASSERT_EQ(ev["ok"], true) << ev.dump();
  ServerCfg anna = serverOf(ev["code"]);

  Device annas(&anna);
  annas.useSession(sessionTo(anna));
  annas.control().invite("Ben");
  EXPECT_EQ(annas.event(),
            json({{"ev", "invite"}, {"ok", false}, {"error", std::string(kDevicesNotOwner)}}));
  annas.control().clients();
  EXPECT_EQ(annas.event()["error"], std::string(kDevicesNotOwner));
  annas.control().revoke("Anna");
  EXPECT_EQ(annas.event()["error"], std::string(kDevicesNotOwner));

  owner.control().revoke("Anna");
  EXPECT_EQ(owner.event()["ok"], true);
  // Without tunnels (the relay ended them) the device's own session is refused its hello.
  Device revoked(&anna);
  revoked.control().clients();
  EXPECT_EQ(revoked.event(),
            json({{"ev", "clients"}, {"ok", false}, {"error", std::string(kDevicesKeyRefused)}}));
}

TEST_F(DevicesTest, FailuresInGerman) {
  Device none(nullptr);
  none.control().invite("Anna");
  EXPECT_EQ(none.event(),
            json({{"ev", "invite"}, {"ok", false}, {"error", "Noch kein Server eingerichtet."}}));
  none.control().clients();
  EXPECT_EQ(none.event()["error"], std::string(kDevicesNoServer));
  none.control().revoke("Anna");
  EXPECT_EQ(none.event()["error"], std::string(kDevicesNoServer));

  Device owner(&owner_);
  for (const char* bad : {"", " Anna", "A\nB", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    owner.control().invite(bad);
    EXPECT_EQ(owner.event()["error"], std::string(kDevicesBadName));
  }
  EXPECT_EQ(owner.dials(), 0);  // refused before the server is asked
  owner.control().invite("Anna");
  EXPECT_EQ(owner.event()["ok"], true);
  owner.control().invite("Anna");
  EXPECT_EQ(owner.event()["error"], std::string(kDevicesNameTaken));
  owner.control().revoke("Ben");
  EXPECT_EQ(owner.event()["error"], std::string(kDevicesUnknown));

  // A server that cannot be reached: its port closed.
  ServerCfg gone = owner_;
  relay_->stop();
  Device lost(&gone);
  lost.control().clients();
  std::string error = lost.event()["error"];
  EXPECT_TRUE(error.starts_with(std::string(kDevicesUnreachable) + ": ")) << error;

  for (auto [code, text] : {std::pair{"owner", kDevicesNotOwner},
                            {"full", kDevicesFull},
                            {"store", kDevicesStore},
                            {"what", kDevicesBadAnswer}}) {
    EXPECT_EQ(devicesErrorText(code), text);
  }
}

// A session pair over an in-memory tunnel: the accepting side dials with `dial`.
struct Pair {
  explicit Pair(mux::DialFn dial) {
    auto id = freshId();
    client = mux::Session::NewSession(true, id);
    mux::SessionOptions so;
    so.Dial = std::move(dial);
    relay = mux::Session::NewSession(false, id, so);
    auto [a, b] = net::memPipe();
    client->AddTunnel(std::move(a), "t");
    relay->AddTunnel(std::move(b), "t");
  }
  ~Pair() {
    client->Close();
    relay->Close();
  }
  std::shared_ptr<mux::Session> client, relay;
};

TEST(AskRelay, AnOlderRelayResetsTheStreamAndASilentOneTimesOut) {
  // An older relay knows no management target: it resets the stream without an answer.
  Pair old([](std::string_view target) -> Result<std::unique_ptr<net::Conn>> {
    return fail("unknown special target " + std::string(target));
  });
  // The reset may come before the request is out, or after: rounds enough to meet both.
  Result<std::string> r;
  for (int round = 0; round < 50; ++round) {
    r = askRelay(*old.client, mux::kInviteTarget, R"({"name":"Anna"})", 10s);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().text, kDevicesOldRelay) << "round " << round;
  }

  // One that takes the stream and never answers.
  std::shared_ptr<net::Conn> held;
  Pair silent([&](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
    auto [near, far] = net::memPipe();
    held = std::move(far);
    return std::move(near);
  });
  r = askRelay(*silent.client, mux::kClientsTarget, "{}", 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with(std::string(kDevicesUnreachable) + ": "))
      << r.error().text;

  // The request travels as one line followed by the end of the client's side.
  std::string seen;
  Pair echo([&](std::string_view) -> Result<std::unique_ptr<net::Conn>> {
    auto [near, far] = net::memPipe();
    std::thread([far = std::shared_ptr<net::Conn>(std::move(far)), &seen] {
      std::uint8_t buf[256];
      for (;;) {
        auto n = far->read(buf);
        if (!n || *n == 0) break;
        seen.append(reinterpret_cast<const char*>(buf), *n);
      }
      (void)far->write(asBytes("{\"ok\":true}\n"));
      (void)far->closeWrite();
    }).detach();
    return std::move(near);
  });
  r = askRelay(*echo.client, mux::kRevokeTarget, R"({"name":"Anna"})", 10s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "{\"ok\":true}\n");
  EXPECT_EQ(seen, "{\"name\":\"Anna\"}\n");
}

}  // namespace
}  // namespace lumacord::core
