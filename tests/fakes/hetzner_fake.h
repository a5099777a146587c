// A fake of the Hetzner Cloud API over HTTPS on loopback, for provisioning tests. It keeps a
// small model of servers (created by "POST /servers", reported by "GET /servers/{id}",
// removed by "DELETE /servers/{id}") and serves a server type list and a price list. Tests
// queue scripted replies per route to inject status codes, error bodies, dropped connections
// and slow answers; queued replies are used first, in order, and then the model answers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "fakes/https_fake.h"

namespace lumacord::testing {

class HetznerFake {
 public:
  struct Server {
    std::int64_t id = 0;
    std::string name, type, location, image;
    std::string userData;   // the cloud-init document as sent
    std::string labels;     // the "labels" object as compact JSON
    std::string publicNet;  // the "public_net" object as compact JSON
    bool startAfterCreate = false;
    int polls = 0;  // "GET /servers/{id}" answered so far
    bool deleted = false;
  };

  // How created servers behave.
  struct Model {
    int runningAfterPolls = 0;     // "GET /servers/{id}" reports "running" from this poll on
    int ipAfterPolls = 0;          // ... and the IPv4 address from this poll on (0: at once)
    std::string ip = "127.0.0.1";  // the address reported
  };

  HetznerFake();
  ~HetznerFake();

  // The API base for the client ("https://127.0.0.1:<port>/v1") and the CA file it must trust.
  std::string baseUrl() const;
  const std::string& caFile() const;

  // Only this bearer token is accepted (others get 401 "unauthorized"); empty: any.
  void setToken(std::string token);
  void setServerTypes(const nlohmann::json& body);
  void setPricing(const nlohmann::json& body);
  void setModel(Model m);
  // Replies for a route such as "GET /server_types", "POST /servers" or
  // "DELETE /servers/{id}" (path without "/v1" and query, a server number as "{id}").
  void queue(const std::string& route, std::vector<HttpReply> replies);
  // Runs after a server was created, before the answer is sent.
  void onCreate(std::function<void(const Server&)> fn);
  // Runs for every request before it is answered (for example to let virtual time pass).
  void onRequest(std::function<void(const HttpRequest&)> fn);

  std::vector<Server> servers() const;
  // Every request, with "/v1" removed from the target.
  std::vector<HttpRequest> requests() const;
  // Every request as "METHOD target" ("GET /servers/1").
  std::vector<std::string> calls() const;

  static nlohmann::json defaultServerTypes();
  static nlohmann::json defaultPricing();

 private:
  HttpReply handle(const HttpRequest& req);
  HttpReply createServer(const HttpRequest& req);
  HttpReply serverStatus(std::int64_t id);
  HttpReply deleteServer(std::int64_t id);

  mutable std::mutex mu_;  // guards everything below
  std::string token_;
  std::string serverTypes_, pricing_;  // bodies
  Model model_;
  std::map<std::string, std::deque<HttpReply>> queued_;
  std::function<void(const Server&)> onCreate_;
  std::function<void(const HttpRequest&)> onRequest_;
  std::vector<Server> servers_;
  std::int64_t nextId_ = 4711;

  std::unique_ptr<HttpsFake> http_;  // last: stopped first, while the state above still lives
};

}  // namespace lumacord::testing
