// lumacord-core: the background process driven by the front end over standard input and
// output.
#include <string_view>
#include <vector>

#include "core/app/run.h"
#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return lumacord::core::runCore(args);
}
