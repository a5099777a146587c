#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // Detached tasks of the objects a test has destroyed wind down on their own; the process
  // ends after them, or the leak checker reports what they still hold.
  if (!lumacord::tasksIdle(std::chrono::seconds(3))) {
    std::fprintf(stderr, "lumacord-test: tasks still running at exit\n");
  }
  return status;
}
