#include "core/state/settings.h"

#include <sys/stat.h>

#include "util/file.h"

namespace lumacord::core {

namespace {
// Owner read and write only: the file holds the client key.
constexpr mode_t kSettingsFileMode = 0600;
}  // namespace

Settings::Settings(const std::string& dataDir) : path_(joinPath(dataDir, "config.json")) {}

void Settings::loadCfg() {
  auto text = readFile(path_);
  if (!text) return;
  std::lock_guard lock(cfgMu_);
  decodeConfig(*text, cfg_);
}

void Settings::saveCfgLocked() {
  auto text = encodeConfig(cfg_);
  if (!text) return;
  // Failures are dropped on purpose (see the declaration).
  (void)writeFileAtomic(path_, *text, kSettingsFileMode);
}

}  // namespace lumacord::core
