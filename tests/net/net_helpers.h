// Loopback connection pairs for the net/ tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "net/tcp.h"
#include "net/tls.h"

namespace lumacord::net::testing {

struct TcpPair {
  std::unique_ptr<TcpConn> client, server;
};

inline TcpPair tcpPair() {
  auto l = Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l) << (l ? "" : l.error().text);
  auto c = dialTcp((*l)->address());
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  auto s = (*l)->accept();
  EXPECT_TRUE(s);
  return {std::move(*c), std::move(*s)};
}

// Measures how long f takes.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string readString(Conn& c, size_t max = 4096) {
  std::string out(max, '\0');
  auto n = c.read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (!n) return "<error: " + n.error().text + ">";
  out.resize(*n);
  return out;
}

}  // namespace lumacord::net::testing
