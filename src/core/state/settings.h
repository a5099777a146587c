// The settings store: the one record `cfg`, its lock `cfgMu` and its file config.json.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/state/config.h"

namespace lumacord::core {

// Every read or change of a settings field goes through read() or update(); update() saves
// before the lock is released, so the file never lags behind a released change. The lock is
// held only for the callback: callbacks must not dial, wait, emit events or call back into
// this store (the lock is not reentrant).
class Settings {
 public:
  // dataDir: the settings directory; the file is dataDir/config.json.
  explicit Settings(const std::string& dataDir);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads config.json into the record: a missing or unreadable file, or one that is not a
  // JSON object, leaves the defaults. Call once at start-up, before any task runs.
  void loadCfg();

  // Runs fn(const Config&) under cfgMu and returns its result.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(cfgMu_);
    return std::forward<F>(fn)(static_cast<const Config&>(cfg_));
  }

  // Runs fn(Config&) under cfgMu, saves, then releases the lock; returns fn's result.
  template <class F>
  auto update(F&& fn) {
    std::lock_guard lock(cfgMu_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, Config&>>) {
      std::forward<F>(fn)(cfg_);
      saveCfgLocked();
    } else {
      auto result = std::forward<F>(fn)(cfg_);
      saveCfgLocked();
      return result;
    }
  }

  // A copy of the whole record, taken under cfgMu.
  Config snapshot() const {
    return read([](const Config& c) { return c; });
  }

  const std::string& path() const { return path_; }

 private:
  // Writes the record to config.json through config.json.tmp, flushed to stable storage
  // before the rename, so that readers and a crash see the old or the new complete file.
  // A failure (directory missing or not writable, disk full) leaves the old file and is
  // dropped: the in-memory record stays authoritative for the run.
  // REQUIRES: cfgMu_ held.
  void saveCfgLocked();

  const std::string path_;  // constant after construction

  mutable std::mutex cfgMu_;  // guards cfg_ and every write of the file
  Config cfg_;                // guarded by cfgMu_
};

}  // namespace lumacord::core
