// The hand-over from the proxy's front (HTTP, CONNECT, SOCKS5) to route choice.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/conn.h"

namespace lumacord::core {

// Takes over a client connection bound for target ("host:port"): carries it and finally
// closes it. Runs in the connection's task.
using RouteFn = std::function<void(const std::string& target, std::unique_ptr<net::Conn> conn)>;

}  // namespace lumacord::core
