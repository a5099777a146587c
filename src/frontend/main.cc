// lumacord: the local web app that starts the core and shows what it does.
#include "frontend/run.h"
#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  return lumacord::frontend::runApp(argc, argv);
}
