// The proxy's request-head reader: any input either fails or yields a head that fits the
// reader, was consumed exactly, and parses the same from its own bytes. A proxy request
// rewritten for the origin server is itself a head we accept, with the same method, host
// and framing, no proxy-only field and a routable target.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "byte_conn.h"
#include "core/proxy/forward.h"
#include "core/proxy/http_head.h"
#include "util/ip.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumacord;
  using namespace lumacord::core;
  fuzzing::ByteConn conn({data, size});
  net::BufferedReader br(conn, kHeadBufferBytes);
  auto req = readRequestHead(br);
  if (!req) return 0;
  check(req->size <= kHeadBufferBytes && req->size <= size);
  // What the reader holds beyond the head is exactly what followed it.
  check(req->size + br.buffered() <= size);
  check(std::memcmp(br.bufferedBytes().data(), data + req->size, br.buffered()) == 0);
  auto direct = parseRequestHead(asText({data, req->size}));
  check(direct && direct->host == req->host && direct->fields == req->fields);

  if (req->form == TargetForm::kAuthority) {
    check(splitHostPort(completeHostPort(req->host, kConnectDefaultPort)).has_value());
  }
  if (req->form != TargetForm::kAbsolute) return 0;
  ForwardPlan plan = planForward(*req);
  check(splitHostPort(plan.target).has_value());
  auto again = parseRequestHead(plan.head);
  check(again.has_value());
  check(again->size == plan.head.size());
  check(again->form == TargetForm::kOrigin);
  check(again->method == req->method && again->host == req->host);
  check(again->chunked == req->chunked && again->contentLength == req->contentLength);
  for (const auto& [name, values] : again->fields) {
    check(!name.starts_with("Proxy-") && name != "Keep-Alive");
  }
  check(again->fields.at("Connection") == std::vector<std::string>{"close"});
  return 0;
}
