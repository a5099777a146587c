// The accepting side's hello reader: any input either fails or yields a hello whose name fits
// and which, built again, gives back exactly the bytes it was read from. The full accept path
// (key check, answer) runs over the same input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "byte_conn.h"
#include "mux/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumacord;
  {
    fuzzing::ByteConn conn({data, size});
    auto msg = mux::readClientHello(conn);
    if (msg) {
      if (msg->name.size() > mux::kMaxNameBytes) std::abort();
      Bytes again = mux::buildClientHello(msg->name, msg->key, msg->session);
      if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) {
        std::abort();
      }
    }
  }
  fuzzing::ByteConn conn({data, size});
  mux::ServerKey key;
  key.fill(0x11);
  bool joined = false;
  auto accepted = mux::AcceptHello(conn, {&key, 1}, [&](const mux::SessionId&) {
    joined = true;
    return false;
  });
  if (accepted.has_value() != joined) std::abort();
  return 0;
}
