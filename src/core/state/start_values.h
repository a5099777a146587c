// Process-wide start values: set once from the command line before any task starts, never
// changed afterwards, so readers take no lock.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace lumacord::core {

// Link name -> address ("en0" -> "127.0.0.1:9000").
using NameMap = std::map<std::string, std::string>;

struct StartValues {
  std::string dataDir;                // the settings directory
  std::optional<NameMap> testLinks;   // present exactly in test mode
  std::optional<NameMap> testDirect;  // addresses tried first by the dialling code in test mode

  bool testMode() const { return testLinks.has_value(); }
};

}  // namespace lumacord::core
