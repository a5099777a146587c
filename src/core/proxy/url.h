// Request targets that name a host: absolute URLs of proxy requests and CONNECT authorities.
// Parsed with libcurl's URL parser, never by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumacord::core {

struct UrlParts {
  std::string host;     // as the URL gives it, with ":port" when it names one ("[::1]:8080")
  std::string rawPath;  // the path as received, escapes kept ("/" at least)
  std::string query;    // the text after "?", empty when there is none
};

// An absolute URL of any scheme with a host ("http://h:8080/a?b=1"). nullopt when it does not
// parse or names no host. The path is taken as it stands (no dot-segment removal); the
// fragment is dropped.
std::optional<UrlParts> parseAbsoluteUrl(std::string_view url);

// A CONNECT authority, host[:port], with nothing else in it (no user, path, query or
// fragment). Returns the host text with ":port" when one is given.
std::optional<std::string> parseAuthority(std::string_view authority);

}  // namespace lumacord::core
