#include "core/speed/speed_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/socket_options.h"
#include "util/ip.h"

namespace lumacord::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kSlotPoll = 100ms;  // how often a transfer waiting for a handle looks at `stop`

void envInto(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') out = v;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What curl's callbacks of one transfer reach.
struct Xfer {
  CURL* curl;
  const Event& stop;
  const ByteFn& onBytes;
  // Download: whether the answer's status is known yet, and whether its body counts.
  bool statusKnown = false;
  bool counting = false;
  // Upload: the block repeated as the body, where the next byte comes from, bytes still due.
  std::span<const std::uint8_t> block;
  size_t offset = 0;
  std::uint64_t left = 0;
};

size_t onDownloadData(char*, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  const size_t len = size * n;
  if (!x->statusKnown) {
    long status = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    x->statusKnown = true;
    x->counting = status == 200;
  }
  if (x->counting) x->onBytes(len);
  return x->stop.fired() ? 0 : len;  // 0 ends the transfer
}

size_t dropData(char*, size_t size, size_t n, void*) { return size * n; }

size_t onUploadRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  if (x->stop.fired()) return CURL_READFUNC_ABORT;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * n, x->left));
  for (size_t done = 0; done < want;) {
    size_t k = std::min(want - done, x->block.size() - x->offset);
    std::memcpy(buf + done, x->block.data() + x->offset, k);
    done += k;
    x->offset = (x->offset + k) % x->block.size();
  }
  x->left -= want;
  if (want > 0) x->onBytes(want);
  return want;
}

// Also called while nothing moves (connecting, a stalled server): ends the transfer on stop.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Xfer*>(p)->stop.fired() ? 1 : 0;
}

int bindSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* link = static_cast<const LinkInfo*>(p);
  // The resolver is limited to the link's IP version, so the socket's family is known.
  auto bound = platform::bindToInterface(fd, link->v6, link->name, link->index);
  return bound ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// Adds the extra CA bundle to the trust store curl set up with the system's roots.
CURLcode trustExtraCas(CURL*, void* sslCtx, void* file) {
  int ok = SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslCtx),
                                         static_cast<const char*>(file), nullptr);
  ERR_clear_error();
  return ok == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

SpeedService speedServiceFromEnv() {
  SpeedService s;
  envInto("LUMACORD_SPEEDTEST_URL", s.baseUrl);
  envInto("LUMACORD_CA_FILE", s.caFile);
  return s;
}

std::optional<std::string> pingAddress(const std::string& baseUrl) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, baseUrl.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    out = joinHostPort(h, std::atoi(port));
  }
  curl_free(host);
  curl_free(port);
  return out;
}

SpeedClient::SpeedClient(SpeedClientOptions opts) : opts_(std::move(opts)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// REQUIRES: no transfer running (the workers share ownership of the client).
SpeedClient::~SpeedClient() {
  for (void* h : idle_) curl_easy_cleanup(h);
}

void* SpeedClient::acquire(const Event& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.fired()) return nullptr;
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    if (made_ < opts_.maxConnections) {
      if (CURL* h = curl_easy_init()) {
        ++made_;
        return h;
      }
      return nullptr;
    }
    freed_.wait_for(lock, kSlotPoll);
  }
}

void SpeedClient::release(void* handle) {
  // Forgets the finished transfer's options, whose pointers reach into its stack frame; the
  // connection and the caches stay.
  curl_easy_reset(handle);
  {
    std::lock_guard lock(mu_);
    idle_.push_back(handle);
  }
  freed_.notify_one();
}

namespace {

// Options of every transfer, on a handle that holds none (see release).
void setCommon(CURL* c, const SpeedClientOptions& o, const std::string& url, Xfer& x) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Lumacord/1.0.0");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(SpeedClient::kPieceBytes));
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(SpeedClient::kPieceBytes));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  if (o.link) {
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, o.link->v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &bindSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &*o.link);
  }
  if (!o.service.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &trustExtraCas);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, o.service.caFile.c_str());
  }
}

// Adds what the finished transfer moved to the tally: headers and body each way.
void countTransfer(CURL* c, net::ByteTally* tally) {
  if (tally == nullptr) return;
  curl_off_t down = 0, up = 0;
  long headers = 0, request = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headers);
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request);
  tally->addRx(static_cast<std::uint64_t>(std::max<curl_off_t>(down, 0) + std::max(headers, 0L)));
  tally->addTx(static_cast<std::uint64_t>(std::max<curl_off_t>(up, 0) + std::max(request, 0L)));
}

long statusOf(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

long SpeedClient::download(std::uint64_t bytes, const Event& stop, const ByteFn& onBytes) {
  CURL* c = acquire(stop);
  if (c == nullptr) return 0;
  Xfer x{c, stop, onBytes};
  const std::string url =
      trimSlash(opts_.service.baseUrl) + "/__down?bytes=" + std::to_string(bytes);
  setCommon(c, opts_, url, x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onDownloadData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // A failure mid-body keeps the status that arrived; the caller starts over either way.
  curl_easy_perform(c);
  long status = statusOf(c);
  countTransfer(c, opts_.tally.get());
  countTransfer(c, opts_.testTally.get());
  release(c);
  return status;
}

long SpeedClient::upload(std::span<const std::uint8_t> block, std::uint64_t total,
                         const Event& stop, const ByteFn& onBytes) {
  if (block.empty()) return 0;
  CURL* c = acquire(stop);
  if (c == nullptr) return 0;
  Xfer x{c, stop, onBytes};
  x.block = block;
  x.left = total;
  setCommon(c, opts_, trimSlash(opts_.service.baseUrl) + "/__up", x);
  curl_slist* raw = curl_slist_append(nullptr, "Expect:");  // no "100-continue" round trip
  raw = curl_slist_append(raw, "Content-Type: application/octet-stream");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &onUploadRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &dropData);
  CURLcode rc = curl_easy_perform(c);
  long status = statusOf(c);
  countTransfer(c, opts_.tally.get());
  countTransfer(c, opts_.testTally.get());
  release(c);
  // A body cut short by the stop signal is no response.
  return rc == CURLE_ABORTED_BY_CALLBACK ? 0 : status;
}

}  // namespace lumacord::core
