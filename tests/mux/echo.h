// Echo targets and the streams that use them: what the protocol tests carry end to end.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "net/copy.h"
#include "net/mem_pipe.h"
#include "util/random.h"

namespace lumacord::mux::testing {

// Incremental SHA-256 of a byte stream.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  Bytes digest() {
    Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Dial hook of the accepting side: every target echoes what it receives, then ends.
inline Result<std::unique_ptr<net::Conn>> echoDial(std::string_view) {
  auto [near, far] = net::memPipe();
  std::thread([far = std::move(far)]() mutable {
    (void)net::copyStream(*far, *far);
    (void)far->closeWrite();
  }).detach();
  return std::move(near);
}

// Opens n echo streams on the client session at once. Each sends random data in chunks: at
// least minBytes, and on until more() turns false, then ends its side. Returns how many came
// back intact (compared by digest).
inline int echoStreams(
    Session& client, int n, std::size_t minBytes,
    const std::function<bool()>& more = [] { return false; }) {
  std::vector<std::thread> apps;
  std::atomic<int> intact = 0;
  for (int i = 0; i < n; ++i) {
    auto [local, app] = net::memPipe();
    EXPECT_TRUE(client.OpenStream("echo:" + std::to_string(i), std::move(local)));
    apps.emplace_back([&, app = std::move(app)]() mutable {
      Bytes sentDigest;
      std::thread writer([&] {
        Sha256 h;
        std::size_t sent = 0;
        while (sent < minBytes || more()) {
          Bytes chunk = randomBytes(32768);
          h.update(chunk);
          if (!app->write(chunk)) break;
          sent += chunk.size();
        }
        sentDigest = h.digest();
        EXPECT_TRUE(app->closeWrite());
      });
      Sha256 back;
      std::uint8_t buf[16384];
      for (;;) {
        auto r = app->read(buf);
        if (!r || *r == 0) break;
        back.update({buf, *r});
      }
      writer.join();
      if (back.digest() == sentDigest) ++intact;
    });
  }
  for (auto& t : apps) t.join();
  return intact;
}

}  // namespace lumacord::mux::testing
