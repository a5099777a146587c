// The Hetzner Cloud API client: every call to the API goes through hz, which builds the
// request, repeats it where that is safe, decodes the answer and turns every failure into one
// error whose text can be shown to the user unchanged.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace lumacord::core::provision {

inline constexpr std::string_view kUnreachable =
    "Hetzner ist gerade nicht erreichbar. Bitte in einer Minute nochmal versuchen.";
inline constexpr std::string_view kBadToken =
    "Das Hetzner-Token stimmt nicht oder hat keine Lese- und Schreibrechte.";
inline constexpr std::string_view kNotHttps =
    "Die Adresse der Hetzner-API (LUMACORD_HETZNER_API) muss mit https:// beginnen, sonst "
    "ginge das Hetzner-Token unverschlüsselt übers Netz.";

// A failed call. When the API itself named the failure (hzErr), code and msg hold its "code"
// (never empty then) and "message", and text is "Hetzner: " + msg + " (" + code + ")".
struct HzError {
  std::string text;  // shown to the user unchanged
  std::string code;  // the API's error code; empty for every other failure
  std::string msg;   // the API's message

  bool isApiError() const { return !code.empty(); }
  Error error() const { return Error(text); }
};

using HzStatus = std::expected<void, HzError>;

// Decodes a successful answer's body into the caller's record. Members the record does not
// know are ignored; members missing from the body leave fields as they were.
using HzDecoder = std::function<Status(const nlohmann::json& body)>;

struct HetznerClientOptions {
  std::string baseUrl;  // the API base (https), ending in "/v1"; paths are appended to it
  std::string caFile;   // an extra trusted CA bundle (PEM); empty: the system's roots only
  // Limit of one attempt: connecting, sending, waiting for and reading the answer.
  std::chrono::milliseconds attemptLimit{30000};
  // Waits before repeated attempts run on this clock; null means systemClock().
  Clock* clock = nullptr;
};

// Shared by every API call; safe for concurrent calls (each has its own request and body).
class HetznerClient {
 public:
  explicit HetznerClient(HetznerClientOptions opts);
  ~HetznerClient();
  HetznerClient(const HetznerClient&) = delete;
  HetznerClient& operator=(const HetznerClient&) = delete;

  // One API call. method is "GET", "POST" or "DELETE"; path starts with "/" and may carry a
  // query. request, when given, is sent as the JSON body. decode, when given, receives the
  // parsed body of a successful answer that is not empty.
  //
  // A base URL that is not https is refused (kNotHttps) before anything is sent: the token
  // would travel in clear. A "POST" is sent once; other methods are tried up to 3 times, 1.5 s and
  // 3 s apart, but only while no HTTP response arrives at all. Failures, in the order they are
  // tested: no response (kUnreachable); 401 or 403 (kBadToken); a successful answer that does not
  // decode; an API error body with a code (hzErr); any other status >= 300
  // ("Hetzner meldet Fehler %d"). At most 8 MiB of a body is read.
  [[nodiscard]] HzStatus hz(std::string_view token, std::string_view method, std::string_view path,
                            const nlohmann::json* request = nullptr,
                            const HzDecoder& decode = nullptr) const;

  // The largest body read from an answer; the rest is not read.
  static constexpr size_t kBodyLimit = 8 << 20;

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  // One attempt; nullopt when no HTTP response arrived.
  std::optional<Response> attempt(std::string_view token, std::string_view method,
                                  const std::string& url, const std::string* body) const;

  // Constant after construction.
  const HetznerClientOptions opts_;
  Clock& clock_;
  struct ExtraCas;
  std::unique_ptr<ExtraCas> extraCas_;  // the certificates of opts_.caFile
};

// The text with surrounding white space removed, parsed as a decimal number; 0 when it does
// not parse (or is not finite). The API sends prices this way.
double pf(std::string_view text);

}  // namespace lumacord::core::provision
