// The SOCKS5 negotiation: any input either ends without a route, or routes exactly once
// with the connection delivering precisely the bytes that followed the request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "byte_conn.h"
#include "core/proxy/http_head.h"
#include "core/proxy/socks5.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The length of a complete CONNECT negotiation at the start of data, or 0.
std::size_t requestLength(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t at = 2 + data[1];  // greeting and methods
  if (size < at + 4) return 0;
  std::uint8_t atyp = data[at + 3];
  at += 4;
  std::size_t addr = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 && size > at ? 1 + data[at] : 0;
  return addr == 0 ? 0 : at + addr + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumacord;
  auto conn = std::make_unique<fuzzing::ByteConn>(std::span(data, size));
  net::BufferedReader br(*conn, core::kHeadBufferBytes);
  int routes = 0;
  std::string carried;
  core::serveSocks(std::move(conn), br,
                   [&](const std::string& target, std::unique_ptr<net::Conn> c) {
                     ++routes;
                     check(!target.empty());
                     std::uint8_t buf[4096];
                     for (;;) {
                       auto n = c->read(buf);
                       if (!n || *n == 0) break;
                       carried.append(reinterpret_cast<const char*>(buf), *n);
                     }
                   });
  check(routes <= 1);
  if (routes == 1) {
    std::size_t n = requestLength(data, size);
    check(n > 0 && n <= size && data[0] == 5);
    check(data[2 + data[1]] == 5 && data[3 + data[1]] == 1);  // version, CONNECT
    check(carried.size() == size - n && std::memcmp(carried.data(), data + n, size - n) == 0);
  }
  return 0;
}
