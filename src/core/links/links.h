// The links as the rest of the core sees them: the scanned (or, in test mode, the
// configured) list, the switched-on subset, main-link mode and the primary link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/links/link_info.h"
#include "core/state/result_store.h"
#include "core/state/start_values.h"
#include "net/byte_tally.h"
#include "platform/link_scan.h"

namespace lumacord::core {

// The settings these decisions read, taken under the settings lock by the provider.
struct LinkSettings {
  std::vector<std::string> off;  // switched-off link names
  std::string mode;              // config.json's spelling of the mode (control/mode.h)
  std::string primary;           // the link the user chose as primary, or empty
};

class Links {
 public:
  struct Deps {
    platform::LinkScanner* scanner;  // the system's interfaces and their labels
    const StartValues* start;        // test mode and its maps
    // Reads the settings above (under the settings lock, released before returning).
    std::function<LinkSettings()> settings;
    const ResultStore* results;
    // The links that carry nothing now (link roles); null: none.
    std::function<std::set<std::string>()> heldBack;
    // Where connections dialled over a link count their socket bytes; null: not counted.
    std::function<std::shared_ptr<net::ByteTally>(const std::string&)> tallyFor;
  };
  explicit Links(Deps deps) : d_(std::move(deps)) {}

  bool testMode() const { return d_.start->testMode(); }
  // One full scan of the system's interfaces (not used in test mode).
  platform::ScanResult scanIfaces() const;
  // The test links: map names sorted by bytes, IP 127.0.0.1, index = position from 1.
  std::vector<LinkInfo> testLinkList() const;
  // Test links in test mode, else the scan's links.
  std::vector<LinkInfo> listLinks() const;
  // listLinks without the switched-off links, order kept.
  std::vector<LinkInfo> activeLinks() const;
  // activeLinks without the links held back by their roles (spread and the main link
  // choose among these).
  std::vector<LinkInfo> carryingLinks() const;
  // The tally of the link's socket bytes; null when they are not counted.
  std::shared_ptr<net::ByteTally> tallyFor(const std::string& name) const;
  // True unless the mode setting reads as bonded mode.
  bool mainMode() const;
  // The user's primary link when it carries; else the carrying link with the best measured
  // download (wired links weighted up); nullopt without carrying links.
  std::optional<LinkInfo> primaryLink() const;
  // Whether a link name is switched off.
  bool isOff(const std::string& name) const;

 private:
  Deps d_;
};

// The primary-link choice on given data (pure).
std::optional<LinkInfo> choosePrimary(const std::vector<LinkInfo>& active,
                                      const std::string& preferred,
                                      const std::function<double(const std::string&)>& downOf);

}  // namespace lumacord::core
