// What a desktop program needs from its host: where its own binary is, and opening an
// address in the user's default browser.
#pragma once

#include <string>

#include "util/error.h"

namespace lumacord::platform {

// The absolute path of the running program's binary.
Result<std::string> ownExecutablePath();

// Opens url in the default browser (xdg-open on Linux, open on macOS) without waiting for
// it; the helper is reaped by a task of its own. url becomes part of the helper's and the
// browser's arguments, which every local user can read: it must carry nothing that is still
// secret once the browser has used it (the app passes a one-time address).
Status openInBrowser(const std::string& url);

}  // namespace lumacord::platform
