#include "util/task.h"

#include <signal.h>

#include <thread>

namespace lumacord {

void startTask(std::string_view /*name*/, std::function<void()> fn) {
  std::thread t([fn = std::move(fn)]() mutable { fn(); });
  t.detach();
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace lumacord
