#include "core/proxy/local_proxy.h"

#include <system_error>

#include "core/proxy/forward.h"
#include "core/proxy/http_head.h"
#include "core/proxy/info.h"
#include "core/proxy/pref_conn.h"
#include "core/proxy/socks5.h"
#include "net/buffered.h"
#include "util/task.h"

namespace lumacord::core {
namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Bytes concat(std::string_view head, Bytes rest) {
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

void serveLocal(std::unique_ptr<net::Conn> conn, const ServeOptions& opts) {
  conn->setReadDeadline(net::deadlineIn(opts.headTimeout));
  net::BufferedReader br(*conn, kHeadBufferBytes);
  auto first = br.peek(1);
  if (!first) {
    conn->close();
    return;
  }
  if ((*first)[0] == kSocksVersion) {
    serveSocks(std::move(conn), br, opts.route);
    return;
  }
  auto req = readRequestHead(br);
  if (!req) {
    conn->close();
    return;
  }
  conn->setReadDeadline(net::kNoDeadline);

  if (req->method == "CONNECT") {
    // Answered before the target is tried: a client that cannot be carried sees its
    // connection closed.
    if (!net::writeString(*conn, kConnectEstablished)) {
      conn->close();
      return;
    }
    Bytes ahead = br.takeBuffered();  // such as a TLS greeting sent with the request
    opts.route(completeHostPort(req->host, kConnectDefaultPort),
               withPrefix(std::move(conn), std::move(ahead)));
    return;
  }
  if (req->form == TargetForm::kAbsolute) {
    ForwardPlan plan = planForward(*req);
    if (plan.sendContinue) (void)net::writeString(*conn, kContinue);
    // The origin server reads the new head, then the body and whatever follows it exactly
    // as the client sends them.
    Bytes prefix = concat(plan.head, br.takeBuffered());
    opts.route(plan.target, std::make_unique<PrefConn>(std::move(conn), std::move(prefix)));
    return;
  }
  std::shared_ptr<const RuleList> rules = opts.rules ? opts.rules() : nullptr;
  serveInfo(*conn, *req, opts.port, rules.get());
}

Result<std::unique_ptr<LocalProxy>> LocalProxy::start(std::int64_t firstPort, ServeOptions opts) {
  Error last;
  for (std::int64_t port = firstPort; port < firstPort + kProxyPortTries; ++port) {
    // A port outside 0..65535 fails like a taken one (the listener refuses the address).
    auto l = net::Listener::listen("127.0.0.1:" + std::to_string(port));
    if (!l) {
      last = l.error();
      continue;
    }
    opts.port = (*l)->port();
    return std::unique_ptr<LocalProxy>(new LocalProxy(std::move(*l), std::move(opts)));
  }
  return fail(last);
}

LocalProxy::LocalProxy(std::unique_ptr<net::Listener> listener, ServeOptions opts)
    : opts_(std::move(opts)), listener_(std::move(listener)) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalProxy::~LocalProxy() {
  stop_.fire();
  listener_->close();
  acceptor_.join();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return live_ == 0; });
}

void LocalProxy::acceptLoop() {
  while (!stop_.fired()) {
    auto c = listener_->accept();
    if (c) {
      serveInTask(std::move(*c));
    } else if (!c.error().is(ErrorKind::kClosed)) {
      // Such as too many open files: the listener stays usable, try again shortly.
      stop_.waitFor(kAcceptRetryPause);
    }
  }
}

void LocalProxy::serveInTask(std::unique_ptr<net::Conn> conn) {
  {
    std::lock_guard lock(mu_);
    ++live_;
  }
  // Shared, because a task function must be copyable.
  auto held = std::make_shared<std::unique_ptr<net::Conn>>(std::move(conn));
  try {
    startTask("proxy connection", [this, held] {
      serveLocal(std::move(*held), opts_);
      taskEnded();
    });
  } catch (const std::system_error&) {
    // No thread to be had: this client cannot be served.
    (*held)->close();
    taskEnded();
  }
}

void LocalProxy::taskEnded() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) idle_.notify_all();
}

}  // namespace lumacord::core
