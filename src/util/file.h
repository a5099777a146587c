// Small file helpers for the settings directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Who a written file belongs to.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Replaces path with data so that a crash leaves either the old or the new complete file:
// writes path + ".tmp" (created with `mode`, or truncated), flushes it to stable storage,
// then renames it over path. The rename's failure is reported too. With `owner`, the
// temporary file is given to it before the rename (which needs the right to change owners);
// a failure to do so is reported and leaves path as it was.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                                     const FileOwner* owner = nullptr);

// path joined with name by one "/".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace lumacord
