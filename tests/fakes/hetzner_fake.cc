/*
 * Answers cloud API requests from an in-memory list of servers and two stored JSON bodies.
 * HttpsFake calls handle() on its connection threads; it reduces the request to a route, runs the
 * request callback, then tries a queued reply, the token check and the model, in that order. Test
 * threads change the same state through the setters, so mu_ guards both sides, while the two
 * callbacks run without it. Deleted servers stay in the list with a flag, so a test can still
 * inspect them.
 */
#include "fakes/hetzner_fake.h"

#include <nlohmann/json.hpp>

namespace lumacord::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kApiPrefix = "/v1";

// "GET /servers/{id}" for "GET /v1/servers/12?x=1"; id receives the server number.
std::string routeOf(const HttpRequest& req, std::int64_t& id) {
  // Without a '?' find gives npos, and substr then takes the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path.rfind(kApiPrefix, 0) == 0) path.erase(0, kApiPrefix.size());
  size_t slash = path.rfind('/');
  std::string last = path.substr(slash + 1);
  // Only a last segment made entirely of digits becomes "{id}"; otherwise the path stays as it is
  // and id keeps the caller's value. The limit of 17 digits keeps std::stoll within 64 bits, so it
  // cannot throw for a very long number.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos &&
      last.size() < 18) {
    id = std::stoll(last);
    path = path.substr(0, slash + 1) + "{id}";
  }
  return req.method + " " + path;
}

json price(const std::string& loc, const std::string& hourly, const std::string& monthly,
           std::int64_t traffic) {
  return {{"location", loc},
          {"price_hourly", {{"net", "0"}, {"gross", hourly}}},
          {"price_monthly", {{"net", "0"}, {"gross", monthly}}},
          {"included_traffic", traffic},
          {"price_per_tb_traffic", {{"net", "1.0"}, {"gross", "1.19"}}}};
}

json serverType(std::int64_t id, const std::string& name, const std::string& cpu,
                const std::string& arch, int cores, double memory, json prices) {
  return {{"id", id},
          {"name", name},
          {"description", name},
          {"cores", cores},
          {"memory", memory},
          {"disk", 40},
          {"cpu_type", cpu},
          {"architecture", arch},
          {"storage_type", "local"},
          {"deprecated", false},
          {"deprecation", nullptr},
          {"prices", std::move(prices)}};
}

json serverJson(const HetznerFake::Server& s, const std::string& status, const std::string& ip) {
  // An empty ip means that no address is assigned yet, which the answer shows as a null "ipv4".
  json v4 = ip.empty() ? json(nullptr) : json{{"ip", ip}, {"blocked", false}};
  return {{"id", s.id},
          {"name", s.name},
          {"status", status},
          {"public_net", {{"ipv4", v4}, {"ipv6", nullptr}}},
          {"server_type", {{"name", s.type}}},
          {"labels", json::parse(s.labels.empty() ? "{}" : s.labels)}};
}

}  // namespace

json HetznerFake::defaultServerTypes() {
  const std::int64_t tb20 = 20'000'000'000'000;
  auto everywhere = [&](const std::string& hourly, const std::string& monthly) {
    return json::array({price("fsn1", hourly, monthly, tb20), price("nbg1", hourly, monthly, tb20),
                        price("hel1", hourly, monthly, tb20)});
  };
  json deprecated = serverType(1, "cx11", "shared", "x86", 1, 2, everywhere("0.0060", "3.2900"));
  deprecated["deprecated"] = true;
  return {{"server_types", json::array({deprecated,
                                        serverType(22, "cx22", "shared", "x86", 2, 4,
                                                   everywhere("0.0072000000", "4.5101000000")),
                                        serverType(45, "cax11", "shared", "arm", 2, 4,
                                                   everywhere("0.0072000000", "4.5101000000")),
                                        serverType(32, "cpx11", "shared", "x86", 2, 2,
                                                   everywhere("0.0086000000", "5.3431000000")),
                                        serverType(96, "ccx13", "dedicated", "x86", 2, 8,
                                                   everywhere("0.0224000000", "14.2681000000"))})},
          {"meta", {{"pagination", {{"page", 1}, {"per_page", 50}}}}}};
}

json HetznerFake::defaultPricing() {
  auto ipPrice = [](const std::string& loc) {
    return json{{"location", loc},
                {"price_hourly", {{"net", "0.0008"}, {"gross", "0.0010000000"}}},
                {"price_monthly", {{"net", "0.5000"}, {"gross", "0.6000000000"}}}};
  };
  return {{"pricing",
           {{"currency", "EUR"},
            {"vat_rate", "19.00"},
            {"primary_ips", json::array({{{"type", "ipv4"},
                                          {"prices", json::array({ipPrice("fsn1"), ipPrice("nbg1"),
                                                                  ipPrice("hel1")})}},
                                         {{"type", "ipv6"}, {"prices", json::array()}}})}}}};
}

HetznerFake::HetznerFake()
    : serverTypes_(defaultServerTypes().dump()), pricing_(defaultPricing().dump()) {
  // The server threads may call handle() as soon as HttpsFake exists, so it is created in the
  // body, after all other members are initialized.
  http_ = std::make_unique<HttpsFake>([this](const HttpRequest& req) { return handle(req); });
}

HetznerFake::~HetznerFake() { http_.reset(); }

std::string HetznerFake::baseUrl() const { return http_->origin() + std::string(kApiPrefix); }
const std::string& HetznerFake::caFile() const { return http_->caFile(); }

void HetznerFake::setToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void HetznerFake::setServerTypes(const json& body) {
  std::lock_guard lock(mu_);
  // The body is stored as text, so a request only copies the string and later changes to the
  // caller's json have no effect.
  serverTypes_ = body.dump();
}

void HetznerFake::setPricing(const json& body) {
  std::lock_guard lock(mu_);
  pricing_ = body.dump();
}

void HetznerFake::setModel(Model m) {
  std::lock_guard lock(mu_);
  model_ = std::move(m);
}

void HetznerFake::queue(const std::string& route, std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  // New replies go behind those still waiting for the route, so several calls add up to one
  // sequence.
  auto& q = queued_[route];
  q.insert(q.end(), replies.begin(), replies.end());
}

void HetznerFake::onCreate(std::function<void(const Server&)> fn) {
  std::lock_guard lock(mu_);
  onCreate_ = std::move(fn);
}

void HetznerFake::onRequest(std::function<void(const HttpRequest&)> fn) {
  std::lock_guard lock(mu_);
  onRequest_ = std::move(fn);
}

std::vector<HetznerFake::Server> HetznerFake::servers() const {
  std::lock_guard lock(mu_);
  return servers_;
}

std::vector<HttpRequest> HetznerFake::requests() const {
  // HttpsFake keeps this record under its own lock, so mu_ is not needed. The result is a copy,
  // and cutting the prefix leaves the record itself unchanged.
  auto reqs = http_->requests();
  for (auto& r : reqs) {
    if (r.target.rfind(kApiPrefix, 0) == 0) r.target.erase(0, kApiPrefix.size());
  }
  return reqs;
}

std::vector<std::string> HetznerFake::calls() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
  return out;
}

HttpReply HetznerFake::handle(const HttpRequest& req) {
  std::int64_t id = 0;
  std::string route = routeOf(req, id);
  std::function<void(const HttpRequest&)> seen;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called after it is released. Called with mu_ held,
    // a callback that uses servers() or a setter would deadlock, since std::mutex is not
    // recursive.
    seen = onRequest_;
  }
  if (seen) seen(req);
  std::function<void(const Server&)> hook;
  std::optional<Server> created;
  HttpReply reply;
  {
    std::lock_guard lock(mu_);
    // A queued reply is used up before the token check and the model. It is therefore sent even
    // for a wrong token, and a scripted reply to "POST /servers" creates no server and runs no
    // creation hook. Once the queue is empty, the route falls through to the model.
    if (auto it = queued_.find(route); it != queued_.end() && !it->second.empty()) {
      HttpReply r = it->second.front();
      it->second.pop_front();
      return r;
    }
    // An empty token_ turns the check off; otherwise the header must match in full, including the
    // "Bearer " prefix.
    if (!token_.empty() && req.header("Authorization") != "Bearer " + token_) {
      return HttpReply::apiError(401, "unauthorized", "unable to authenticate");
    }
    if (route == "GET /server_types") return HttpReply{200, serverTypes_};
    if (route == "GET /pricing") return HttpReply{200, pricing_};
    if (route == "GET /servers/{id}") return serverStatus(id);
    if (route == "DELETE /servers/{id}") return deleteServer(id);
    if (route != "POST /servers") return HttpReply::apiError(404, "not_found", "no such route");
    reply = createServer(req);
    // createServer() has just appended the new entry and mu_ is still held, so back() is that
    // server. Taking a copy lets the hook use it after the lock is gone, when another request may
    // make servers_ reallocate.
    if (reply.status == 201) {
      created = servers_.back();
      hook = onCreate_;
    }
  }
  if (hook) hook(*created);  // outside the lock: it may take a while (starting a relay)
  return reply;
}

// REQUIRES: mu_ held.
HttpReply HetznerFake::createServer(const HttpRequest& req) {
  // With exceptions turned off, unreadable JSON gives a discarded value for which is_object() is
  // false, so it ends in the same 422 as a missing name. The object check must come first because
  // value() throws on anything but an object.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.value("name", json()).is_string() ||
      !body.value("server_type", json()).is_string()) {
    return HttpReply::apiError(422, "invalid_input", "invalid input in fields 'name'");
  }
  Server s;
  // Ids only count up and deleted entries stay in the list, so an id is never used twice.
  s.id = nextId_++;
  s.name = body["name"];
  s.type = body["server_type"];
  s.location = body.value("location", "");
  s.image = body.value("image", "");
  s.userData = body.value("user_data", "");
  s.labels = body.value("labels", json::object()).dump();
  s.publicNet = body.value("public_net", json::object()).dump();
  s.startAfterCreate = body.value("start_after_create", false);
  servers_.push_back(s);
  // The creation answer counts as poll 0: it carries the address only when ipAfterPolls is 0, and
  // its status is "initializing" whatever the model says.
  std::string ip = model_.ipAfterPolls == 0 ? model_.ip : "";
  // Action ids are derived from the server id: server 4711 gets action 47110 here and 47111 when
  // it is deleted, so the two differ.
  return HttpReply::json(201, {{"server", serverJson(s, "initializing", ip)},
                               {"action", {{"id", s.id * 10}, {"status", "running"}}},
                               {"root_password", nullptr}});
}

// REQUIRES: mu_ held.
HttpReply HetznerFake::serverStatus(std::int64_t id) {
  for (auto& s : servers_) {
    // A deleted server is passed over like an unknown id, so polling it gives 404.
    if (s.id != id || s.deleted) continue;
    // The poll is counted before the comparisons, so the current request is included. With
    // runningAfterPolls = 2 the first poll reports "initializing" and the second "running"; 0 and
    // 1 both give "running" on the first poll. The address follows the same rule with its own
    // threshold.
    ++s.polls;
    std::string status = s.polls >= model_.runningAfterPolls ? "running" : "initializing";
    std::string ip = s.polls >= model_.ipAfterPolls ? model_.ip : "";
    return HttpReply::json(200, {{"server", serverJson(s, status, ip)}});
  }
  return HttpReply::apiError(404, "not_found",
                             "server with ID '" + std::to_string(id) + "' not found");
}

// REQUIRES: mu_ held.
HttpReply HetznerFake::deleteServer(std::int64_t id) {
  for (auto& s : servers_) {
    if (s.id != id || s.deleted) continue;
    // The entry is only marked, so servers() still returns it, and a second DELETE finds no live
    // match and gets 404.
    s.deleted = true;
    return HttpReply::json(200, {{"action", {{"id", id * 10 + 1}, {"command", "delete_server"}}}});
  }
  return HttpReply::apiError(404, "not_found",
                             "server with ID '" + std::to_string(id) + "' not found");
}

}  // namespace lumacord::testing
