#include "core/provision/hetzner_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/provision/json_fields.h"
#include "util/json_out.h"
#include "util/strings.h"

namespace lumacord::core::provision {

using namespace std::chrono_literals;

// The certificates of the extra CA bundle, loaded once; each transfer adds them to the trust
// store that curl set up with the system's roots.
struct HetznerClient::ExtraCas {
  std::vector<X509*> certs;
  std::string loadError;  // set when a configured bundle gave no certificate

  ~ExtraCas() {
    for (X509* c : certs) X509_free(c);
  }

  static std::unique_ptr<ExtraCas> load(const std::string& path) {
    auto cas = std::make_unique<ExtraCas>();
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) cas->certs.push_back(c);
      std::fclose(f);
    }
    ERR_clear_error();  // the end of the file shows up as an error
    if (cas->certs.empty()) {
      cas->loadError = "Die CA-Datei aus LUMACORD_CA_FILE (" + path + ") enthält kein Zertifikat.";
    }
    return cas;
  }

  static CURLcode addToContext(CURL*, void* sslCtx, void* self) {
    auto* cas = static_cast<const ExtraCas*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    for (X509* c : cas->certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
    return CURLE_OK;
  }
};

namespace {

constexpr int kAttemptsNonPost = 3;
constexpr auto kRetryStep = 1500ms;  // wait before attempt n (counting from 0): n × 1.5 s

// curl's write callback: keeps at most kBodyLimit bytes, then stops the transfer.
struct BodySink {
  std::string body;
  bool full = false;

  static size_t write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<BodySink*>(self);
    size_t len = size * n;
    size_t room = HetznerClient::kBodyLimit - s->body.size();
    if (len > room) {
      s->body.append(data, room);
      s->full = true;
      return 0;  // ends the transfer: the rest is not read
    }
    s->body.append(data, len);
    return len;
  }
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header value may not carry line breaks or other control characters: they would end the
// header early and let the text add headers of its own.
bool headerSafe(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

HzError plain(std::string text) { return HzError{std::move(text), "", ""}; }

// The API's error body {"error":{"code","message"}}; decoding failures leave code empty.
HzError statusError(long status, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string code, msg;
  if (auto err = objectMember(j, "error"); err && *err != nullptr) {
    (void)readField(**err, "code", code);
    (void)readField(**err, "message", msg);
  }
  if (!code.empty()) return HzError{"Hetzner: " + msg + " (" + code + ")", code, msg};
  return plain("Hetzner meldet Fehler " + std::to_string(status));
}

}  // namespace

HetznerClient::HetznerClient(HetznerClientOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : systemClock()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!opts_.caFile.empty()) extraCas_ = ExtraCas::load(opts_.caFile);
}

HetznerClient::~HetznerClient() = default;

std::optional<HetznerClient::Response> HetznerClient::attempt(std::string_view token,
                                                              std::string_view method,
                                                              const std::string& url,
                                                              const std::string* body) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* c = curl.get();

  curl_slist* raw = nullptr;
  for (std::string h :
       {"Authorization: Bearer " + std::string(token),
        std::string("Content-Type: application/json"), std::string("User-Agent: Lumacord/1.0.0"),
        std::string("Expect:")}) {  // no "100-continue" round trip
    raw = curl_slist_append(raw, h.c_str());
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw);

  BodySink sink;
  std::string verb(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");  // the token goes in a header
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.attemptLimit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &BodySink::write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (extraCas_ && !extraCas_->certs.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &ExtraCas::addToContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, extraCas_.get());
  }

  curl_easy_perform(c);  // its result adds nothing to the status line checked below
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A status line means a response arrived, even when its body broke off or was cut at the
  // limit; the body then holds what was read.
  if (status == 0) return std::nullopt;
  return Response{status, std::move(sink.body)};
}

HzStatus HetznerClient::hz(std::string_view token, std::string_view method, std::string_view path,
                           const nlohmann::json* request, const HzDecoder& decode) const {
  if (!toLowerAscii(opts_.baseUrl).starts_with("https://")) {
    return std::unexpected(plain(std::string(kNotHttps)));
  }
  if (extraCas_ && !extraCas_->loadError.empty())
    return std::unexpected(plain(extraCas_->loadError));
  // Such a token cannot be valid, and sent as it is it would forge headers.
  if (!headerSafe(token)) return std::unexpected(plain(std::string(kBadToken)));

  const std::string url = opts_.baseUrl + std::string(path);
  const int attempts = method == "POST" ? 1 : kAttemptsNonPost;
  std::optional<Response> resp;
  for (int i = 0; i < attempts && !resp; ++i) {
    if (i > 0) clock_.sleepFor(i * kRetryStep);
    std::optional<std::string> body;
    if (request != nullptr) {
      body = json::compact(*request);  // afresh for every attempt
      if (!body) return std::unexpected(plain("Anfrage an Hetzner nicht kodierbar"));
    }
    resp = attempt(token, method, url, body ? &*body : nullptr);
  }
  if (!resp) return std::unexpected(plain(std::string(kUnreachable)));

  if (resp->status == 401 || resp->status == 403) {
    return std::unexpected(plain(std::string(kBadToken)));
  }
  if (resp->status < 300) {
    if (!decode || resp->body.empty()) return {};
    auto j = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
    Status s = j.is_discarded() ? fail("kein gültiges JSON") : decode(j);
    if (!s) return std::unexpected(plain("Antwort von Hetzner nicht lesbar: " + s.error().text));
    return {};
  }
  return std::unexpected(statusError(resp->status, resp->body));
}

double pf(std::string_view text) {
  text = trimAsciiSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace lumacord::core::provision
