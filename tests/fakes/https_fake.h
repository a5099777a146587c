// A small HTTPS/1.1 server on loopback for fakes of outside services. Each connection carries
// one request and is closed after the reply, and a reply can also be withheld (the
// connection is dropped), delayed, or cut off in the middle of its body.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_ca.h"
#include "util/event.h"

namespace lumacord::net {
class Conn;
class Listener;
class TlsServerConfig;
}  // namespace lumacord::net

namespace lumacord::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path with query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "" when absent (name in any case).
  std::string header(std::string name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  bool drop = false;  // close the connection without any answer
  // Wait this long (real time) before answering; the fake's shutdown cuts it short.
  std::chrono::milliseconds delay{0};
  // When set, only this many bytes of the body are sent (Content-Length still announces the
  // whole body) before the connection is closed.
  std::optional<size_t> cutBodyAt;

  static HttpReply json(int status, const nlohmann::json& body);
  static HttpReply dropped() { return HttpReply{0, "", true}; }
  // The error body of JSON APIs: {"error":{"code":..,"message":..}}.
  static HttpReply apiError(int status, const std::string& code, const std::string& message);
};

class HttpsFake {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // For services whose bodies are too large to hold: gets the request head (its body holds
  // only the body bytes that arrived with the head; only the head is recorded) and the
  // connection, reads the rest of the body and writes the whole reply itself. `stopping`
  // fires when the fake shuts down; the connection is closed afterwards.
  using StreamHandler =
      std::function<void(const HttpRequest& head, net::Conn& conn, const Event& stopping)>;

  // Starts serving on 127.0.0.1 at a free port with a certificate of a fresh test CA.
  // handler runs on the connection's own thread, possibly for several requests at once.
  explicit HttpsFake(Handler handler);
  // Serves on `ip` (IPv4) instead, with a certificate for that address.
  HttpsFake(StreamHandler handler, std::string ip);
  // Stops accepting, cuts delays short and waits for every connection thread.
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  // "https://<ip>:<port>"
  std::string origin() const;
  // The test CA's PEM file, for clients' extra trust (LUMACORD_CA_FILE).
  const std::string& caFile() const { return ca_.file(); }
  // Every complete request so far, in arrival order.
  std::vector<HttpRequest> requests() const;

 private:
  void start();
  void acceptLoop();
  void serve(std::unique_ptr<net::Conn> conn);

  // Constant after construction; one of the two handlers is set.
  const std::string ip_ = "127.0.0.1";
  TestCa ca_;
  Handler handler_;
  StreamHandler streamHandler_;
  std::shared_ptr<const net::TlsServerConfig> tls_;
  std::unique_ptr<net::Listener> listener_;
  Event stopping_;

  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
  std::vector<net::Conn*> open_;       // guarded by mu_: connections being served
  std::vector<std::thread> workers_;   // guarded by mu_
  std::thread acceptor_;
};

}  // namespace lumacord::testing
