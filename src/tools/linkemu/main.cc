/*
 * Runs the emulator's command line with SIGPIPE ignored; linkEmuMain's result becomes the exit
 * status.
 */
#include <string_view>
#include <vector>

#include "tools/linkemu/cli.h"
#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return lumacord::linkemu::linkEmuMain(args);
}
