#include "core/links/dial.h"

#include "platform/socket_options.h"
#include "util/ip.h"

namespace lumacord::core {

net::SocketHook bindControl(const LinkInfo& link) {
  return [name = link.name, index = link.index](std::string_view network, int fd) {
    return platform::bindToInterface(fd, network.ends_with("6"), name, index);
  };
}

std::string testAddressFor(const LinkInfo& link, const TestMaps& test) {
  if (auto it = test.direct.find(link.name); it != test.direct.end() && !it->second.empty()) {
    return it->second;
  }
  auto it = test.links.find(link.name);
  return it == test.links.end() ? std::string() : it->second;
}

Result<std::unique_ptr<net::Conn>> dialOn(const LinkInfo& link, std::string_view host, int port,
                                          const TestMaps* test) {
  net::DialOptions opts;
  opts.timeout = kLinkDialTimeout;
  std::string address;
  if (test != nullptr) {
    address = testAddressFor(link, *test);
  } else {
    address = joinHostPort(host, port);
    opts.network = link.v6 ? net::Network::kTcp6 : net::Network::kTcp4;
    opts.keepAlive = kLinkKeepAlive;
    opts.control = bindControl(link);
  }
  auto c = net::dialTcp(address, opts);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<net::Conn>(std::move(*c));
}

}  // namespace lumacord::core
