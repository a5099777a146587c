#include "core/proxy/url.h"

#include <curl/curl.h>

#include <memory>

namespace lumacord::core {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

UrlHandle parse(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  // Any scheme is accepted (the proxy does not care which), and the path stays as the client
  // wrote it: the origin server, not the proxy, decides what "/a/../b" means.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// Host text with the port when the URL names one.
std::optional<std::string> hostWithPort(CURLU* u) {
  auto host = part(u, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // The URL parser decodes percent escapes in the host ("%7F", "%0A"): a decoded control byte
  // or blank would go into the dialled name and the origin's Host field, so it is refused.
  for (unsigned char c : *host) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto port = part(u, CURLUPART_PORT)) *host += ":" + *port;
  return host;
}

}  // namespace

std::optional<UrlParts> parseAbsoluteUrl(std::string_view url) {
  UrlHandle u = parse(std::string(url));
  if (!u) return std::nullopt;
  auto host = hostWithPort(u.get());
  if (!host) return std::nullopt;
  UrlParts out;
  out.host = std::move(*host);
  out.rawPath = part(u.get(), CURLUPART_PATH).value_or("/");
  if (out.rawPath.empty()) out.rawPath = "/";
  out.query = part(u.get(), CURLUPART_QUERY).value_or("");
  return out;
}

std::optional<std::string> parseAuthority(std::string_view authority) {
  if (authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) {
    return std::nullopt;
  }
  UrlHandle u = parse("http://" + std::string(authority));
  if (!u) return std::nullopt;
  return hostWithPort(u.get());
}

}  // namespace lumacord::core
