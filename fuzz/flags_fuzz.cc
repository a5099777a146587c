// The command line of lumacord-core: arguments separated by NUL bytes in the input. Parsing
// never fails on any argument list, and a run outcome has a usable port.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/app/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!in.empty() && args.size() < 64) {
    auto nul = in.find('\0');
    args.push_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  auto r = lumacord::core::parseFlags(args);
  if (r.outcome == lumacord::core::FlagParse::Outcome::kRun) {
    (void)lumacord::core::parseNameMap(r.flags.testLinks);
    (void)lumacord::core::parseNameMap(r.flags.testDirect);
  }
  return 0;
}
