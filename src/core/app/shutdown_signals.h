// SIGTERM, SIGINT and SIGHUP as a request to shut down: the process hands back what it
// changed in the system and says "bye" instead of ending unannounced.
#pragma once

#include <functional>

namespace lumacord::core {

class ShutdownSignals {
 public:
  // shutdown runs in the signal notification's task, outside any signal handler.
  explicit ShutdownSignals(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}

  // From now on each of the three signals calls shutdown. Until then, and should the
  // notification fail, they keep their default effect: the process ends, without "bye".
  // At most once per process (the notification is process-wide), so in-process tests, which
  // build several cores, never call it.
  void start();

 private:
  const std::function<void()> shutdown_;
};

}  // namespace lumacord::core
