// What the proxy answers to requests addressed to itself: the automatic proxy configuration
// (PAC) file that macOS fetches, and a one-line info text for everything else.
#pragma once

#include <string>

#include "core/proxy/http_head.h"
#include "core/state/host_rule.h"
#include "net/conn.h"

namespace lumacord::core {

// The PAC script for a proxy on 127.0.0.1:port. The rules per host come first, in order, the
// first that matches deciding: "direct" rules go direct, the other ways to the proxy (which
// follows them). IPv6 networks are left to the proxy's own check (PAC engines have no IPv6
// net test; IPv6 literals go direct below anyway). Then local names, private and link-local
// IPv4 addresses, shared address space (100.64/10) and IPv6 literals go direct; everything
// else to the proxy, and direct when the proxy does not answer. Everything a rule puts into
// the script is a checked pattern, written as an escaped string literal.
std::string pacText(int port, const RuleList* rules = nullptr);

// One line: product name and version, then where the proxy listens.
std::string infoText(int port);

// Answers req on conn (the PAC file for paths beginning with "/proxy.pac", else the info
// text) and closes conn. The request body is not read; write errors are ignored.
// The PAC file carries `rules` (null: none).
void serveInfo(net::Conn& conn, const RequestHead& req, int port, const RuleList* rules = nullptr);

}  // namespace lumacord::core
