// What the proxy answers to requests addressed to itself: the automatic proxy configuration
// (PAC) file that macOS fetches, and a one-line info text for everything else.
#pragma once

#include <string>

#include "core/proxy/http_head.h"
#include "net/conn.h"

namespace lumacord::core {

// The PAC script for a proxy on 127.0.0.1:port. Local names, private and link-local IPv4
// addresses, shared address space (100.64/10) and IPv6 literals go direct; everything else to
// the proxy, and direct when the proxy does not answer.
std::string pacText(int port);

// One line: product name and version, then where the proxy listens.
std::string infoText(int port);

// Answers req on conn (the PAC file for paths beginning with "/proxy.pac", else the info
// text) and closes conn. The request body is not read; write errors are ignored.
void serveInfo(net::Conn& conn, const RequestHead& req, int port);

}  // namespace lumacord::core
